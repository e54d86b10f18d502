// Clients for the distributors' tests: each one's sends succeed or fail as the test says, and
// it keeps what it received.
#pragma once

#include <vector>

#include "streaming/peer_table.hpp"

namespace vantrel_host::streaming::test_support {

class TestRecipients final : public RecipientSource {
 public:
  struct Client {
    ClientId id = vantrel_shared::types::Uuid::random();
    int fail_from_chunk = -1;  // -1: never fails
    int chunks_this_frame = 0;
    std::vector<std::vector<std::uint8_t>> received;
  };
  std::vector<Client> clients;

  explicit TestRecipients(std::size_t n) : clients(n) {}

  vantrel::async::awaitable<std::size_t> count_open() override { co_return clients.size(); }
  vantrel::async::awaitable<void> with_open(std::function<void(std::span<Recipient>)> use) override {
    std::vector<Recipient> recipients;
    for (auto& client : clients) {
      client.chunks_this_frame = 0;
      recipients.push_back({client.id, [&client](const vantrel_host::network::Bytes& message) -> vantrel::Status {
                              if (client.fail_from_chunk >= 0 && client.chunks_this_frame >= client.fail_from_chunk) {
                                return vantrel::Error("buffer full");
                              }
                              ++client.chunks_this_frame;
                              client.received.push_back(*message);
                              return {};
                            }});
    }
    use(recipients);
    co_return;
  }
};

}  // namespace vantrel_host::streaming::test_support
