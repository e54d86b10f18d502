/*
 * Keeps one forwarding task per client that reads its peer connection's events and posts each
 * gathered ICE candidate to the client's signaling outbox lane. Each client's entry has a gate, an
 * async mutex that puts candidates behind offers: hold locks it while an offer is made, and the
 * forwarder locks it before each post. start, stop and stop_all close the event queue of any
 * connection they drop or replace. A std::mutex guards the entry map and is never held across a
 * co_await.
 */
#include "main/candidate_forwarder.hpp"

#include <boost/asio/as_tuple.hpp>

#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {

namespace asio = boost::asio;
const vantrel::log::Logger kLog{"vantrel_host"};

// The loop ends only when a receive reports an error code, such as after the queue is closed.
// Events other than ICE candidates are skipped without posting anything, and so are candidates
// whose JSON does not parse.
vantrel::async::awaitable<void> forward(network::ClientId client,
                                        std::shared_ptr<network::PeerConnection> connection,
                                        std::shared_ptr<vantrel::async::AsyncMutex> gate,
                                        std::shared_ptr<SignalingOutbox> outbox) {
  for (;;) {
    auto [ec, event] = co_await connection->events().async_receive(
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto* gathered = std::get_if<network::peer_event::IceCandidate>(&event);
    if (gathered == nullptr) continue;
    auto candidate = nlohmann::json::parse(gathered->json, nullptr, false);
    if (candidate.is_discarded()) continue;
    // The gate is held only to keep the candidate behind its offer in the client's lane; the
    // lane sends it later, so nothing here waits for the server.
    auto guard = co_await gate->lock();
    // The guard lives to the end of this iteration, so the post happens while the gate is still
    // held.
    nlohmann::json payload = {{"type", "ice"}, {"candidate", std::move(candidate)}};
    outbox->post(client, std::move(payload), [client](const vantrel::Status& sent) {
      if (sent) {
        kLog.debug("Sent ICE candidate to {}", client);
      } else {
        kLog.debug("Failed to send ICE candidate to {}: {}", client, sent.error().message());
      }
    });
  }
}

}  // namespace

void CandidateForwarders::start(network::ClientId client, std::shared_ptr<network::PeerConnection> connection,
                                std::shared_ptr<SignalingOutbox> outbox) {
  std::lock_guard lock(mutex_);
  // operator[] creates the entry with a fresh gate on this client's first start. A later start
  // reuses that gate, so hold and the new forwarder keep sharing one order.
  Entry& entry = entries_[client];
  if (entry.connection) entry.connection->events().close();  // a replaced connection
  entry.connection = connection;
  // The task holds its own copies of the gate, connection and outbox, so erasing the entry in stop
  // does not free what the running coroutine uses. The token counts the task in tasks_ for
  // wait_idle.
  vantrel::async::spawn(connection->events().get_executor(),
                        [client, connection, gate = entry.gate, outbox,
                         token = vantrel::async::TaskCounter::start(tasks_)]() {
                          return forward(client, connection, gate, outbox);
                        });
}

vantrel::async::awaitable<vantrel::async::AsyncMutex::Guard> CandidateForwarders::hold(network::ClientId client) {
  std::shared_ptr<vantrel::async::AsyncMutex> gate;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(client);
    // A client without a forwarder has no candidates to hold back.
    gate = it != entries_.end() ? it->second.gate : std::make_shared<vantrel::async::AsyncMutex>();
  }
  // The gate is awaited only after mutex_ is released. A client without an entry gets an unshared
  // mutex whose lock is taken at once.
  co_return co_await gate->lock();
}

void CandidateForwarders::stop(network::ClientId client) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(client);
  if (it == entries_.end()) return;
  // Closing the queue before erasing ends this client's forwarder at its next receive. A later
  // start builds a new entry with a new gate.
  if (it->second.connection) it->second.connection->events().close();
  entries_.erase(it);
}

void CandidateForwarders::stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& [client, entry] : entries_) {
    if (entry.connection) entry.connection->events().close();
  }
  entries_.clear();
}

}  // namespace vantrel_host
