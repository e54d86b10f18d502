// Relays each client's gathered host candidates to that client through the signaling server, as
// {"candidate":{...},"type":"ice"}, by way of the client's outbox lane. A candidate is never
// relayed ahead of the offer it belongs to: offers are created and posted to the lane while the
// client's gate is held, and the forwarder takes the same gate to post every candidate. Safe to
// use from any task.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "network/peer/peer_connection.hpp"
#include "main/signaling_outbox.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_host {

class CandidateForwarders {
 public:
  CandidateForwarders() : tasks_(std::make_shared<vantrel::async::TaskCounter>()) {}

  // Starts forwarding the connection's candidates to `client`.
  void start(network::ClientId client, std::shared_ptr<network::PeerConnection> connection,
             std::shared_ptr<SignalingOutbox> outbox);
  // Holds back the client's candidates while an offer is created and relayed.
  vantrel::async::awaitable<vantrel::async::AsyncMutex::Guard> hold(network::ClientId client);
  // Ends the client's forwarder (its event queue is closed).
  void stop(network::ClientId client);
  void stop_all();
  vantrel::async::awaitable<void> wait_idle() { return tasks_->wait_idle(); }

 private:
  struct Entry {
    std::shared_ptr<vantrel::async::AsyncMutex> gate = std::make_shared<vantrel::async::AsyncMutex>();
    std::shared_ptr<network::PeerConnection> connection;
  };
  std::mutex mutex_;  // guards entries_, never held across a wait
  std::map<network::ClientId, Entry> entries_;
  std::shared_ptr<vantrel::async::TaskCounter> tasks_;
};

}  // namespace vantrel_host
