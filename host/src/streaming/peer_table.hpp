// The connected clients: one peer connection each, behind an asynchronous reader-writer lock.
// The distributors hold it for reading while they send one frame or audio block, so a client is
// never removed in the middle of a frame.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "network/peer/peer_connection.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host::streaming {

using vantrel_shared::types::ClientId;

struct PeerState {
  std::shared_ptr<network::PeerConnection> connection;
};

struct PeerTable {
  vantrel::async::AsyncRwLock lock;
  std::map<ClientId, PeerState> peers;
};

// A client that can receive binary messages right now.
struct Recipient {
  ClientId id;
  std::function<vantrel::Status(const network::Bytes&)> send;
};

// What the distributors need from the client table.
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
