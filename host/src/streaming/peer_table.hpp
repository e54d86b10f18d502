// The connected clients: one peer connection and one sender each, behind an asynchronous
// reader-writer lock. The audio distributor holds it for reading while it hands one audio block
// to every client, so a client is never removed in the middle of that.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "network/peer/peer_connection.hpp"
#include "streaming/client_stream.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host::streaming {

using vantrel_shared::types::ClientId;

struct PeerState {
  std::shared_ptr<network::PeerConnection> connection;
  std::shared_ptr<ClientStream> stream;
};

struct PeerTable {
  vantrel::async::AsyncRwLock lock;
  std::map<ClientId, PeerState> peers;
};

// A client whose data channel is open, and how to give it an audio block.
struct Recipient {
  ClientId id;
  std::function<void(const network::Bytes&)> push_audio;
};

// What the audio distributor needs from the client table.
class RecipientSource {
 public:
  virtual ~RecipientSource() = default;
  // The number of clients whose data channel exists and is open.
  virtual vantrel::async::awaitable<std::size_t> count_open() = 0;
  // Runs `use` over the open clients, in table order, with the table held for reading.
  virtual vantrel::async::awaitable<void> with_open(std::function<void(std::span<Recipient>)> use) = 0;
};

class PeerTableRecipients final : public RecipientSource {
 public:
  explicit PeerTableRecipients(std::shared_ptr<PeerTable> table) : table_(std::move(table)) {}
  vantrel::async::awaitable<std::size_t> count_open() override;
  vantrel::async::awaitable<void> with_open(std::function<void(std::span<Recipient>)> use) override;

 private:
  std::shared_ptr<PeerTable> table_;
};

}  // namespace vantrel_host::streaming
