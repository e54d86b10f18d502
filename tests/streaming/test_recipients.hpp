// Clients for the audio distributor's tests: each one keeps the blocks it was handed.
#pragma once

#include <vector>

#include "streaming/peer_table.hpp"

namespace vantrel_host::streaming::test_support {

// A recipient source whose clients only record: with_open gives the callback one Recipient per
// client, and that Recipient's send copies each block into the client's received list in arrival
// order, so a test can check afterwards who got what.
class TestRecipients final : public RecipientSource {
 public:
  struct Client {
    ClientId id = vantrel_shared::types::Uuid::random();
    std::vector<std::vector<std::uint8_t>> received;
  };
  std::vector<Client> clients;

  explicit TestRecipients(std::size_t n) : clients(n) {}

  vantrel::async::awaitable<std::size_t> count_open() override { co_return clients.size(); }
  vantrel::async::awaitable<void> with_open(std::function<void(std::span<Recipient>)> use) override {
    std::vector<Recipient> recipients;
    for (auto& client : clients) {
      // The lambda holds a reference into clients; it stays valid because use runs before
      // with_open returns and nothing resizes clients in between.
      recipients.push_back(
          {client.id, [&client](const vantrel_host::network::Bytes& block) { client.received.push_back(*block); }});
    }
    use(recipients);
    co_return;
  }
};

}  // namespace vantrel_host::streaming::test_support
