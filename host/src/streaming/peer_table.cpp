/*
 * Both methods take the table's read lock before looking at any peer and keep it until they
 * finish, so no client is removed while they count or while `use` runs over the recipients.
 */
#include "streaming/peer_table.hpp"

namespace vantrel_host::streaming {

vantrel::async::awaitable<std::size_t> PeerTableRecipients::count_open() {
  auto guard = co_await table_->lock.read();
  std::size_t open = 0;
  for (const auto& [id, peer] : table_->peers) {
    // Unlike with_open, this count does not require a stream, so it can exceed the number of
    // recipients handed to `use`.
    if (peer.connection && peer.connection->data_channel_open()) ++open;
  }
  co_return open;
}

vantrel::async::awaitable<void> PeerTableRecipients::with_open(std::function<void(std::span<Recipient>)> use) {
  auto guard = co_await table_->lock.read();
  std::vector<Recipient> recipients;
  for (const auto& [id, peer] : table_->peers) {
    if (!peer.connection || !peer.stream || !peer.connection->data_channel_open()) continue;
    recipients.push_back({id, [stream = peer.stream](const network::Bytes& block) { stream->push_audio(block); }});
  }
  use(recipients);
}

}  // namespace vantrel_host::streaming
