// What the session sends to the signaling server, sent without ever making the session loop (or
// anything that holds up the loop) wait for room in the signaling client's queue: while the
// server is unreachable that queue fills, and a loop that waited on it would stop reading the
// events that report the reconnection.
//
// Every client has a lane: its messages go out in the order posted, one at a time, from a task
// of the lane's own. A client that leaves takes its lane with it: what the lane still holds is
// dropped, and what it already queued in the signaling client is withdrawn. An offer supersedes
// the offers and candidates its lane still holds (they describe a local description that no
// longer exists; the new offer lists the candidates gathered so far); replies stay. An offer may
// travel as a unit with the messages that introduce it: the unit is sent, or superseded, whole.
// The window list has a lane of its own in which a newer list replaces one that has not been
// handed over yet.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/signaling/signaling_client.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_host {

class SignalingOutbox : public std::enable_shared_from_this<SignalingOutbox> {
 public:
  // Told how the hand-over to the signaling client went (not called for dropped messages).
  using Done = std::function<void(const vantrel::Status&)>;

  // Messages one lane may hold before it drops new ones.
  static constexpr std::size_t kLaneCapacity = 64;

  static std::shared_ptr<SignalingOutbox> create(vantrel::async::Executor executor,
                                                 std::shared_ptr<network::SignalingClient> signaling);

  // A lane for a client that has joined. Posts for a client without an open lane are dropped.
  void open(network::ClientId client);
  // Queues a relay payload for `client`; false when the client has no open lane, or (with a
  // DEBUG line) when its lane is full. With `supersedes` (an offer), the offers and candidates
  // the lane still holds are dropped first.
  bool post(network::ClientId client, nlohmann::json payload, Done done, bool supersedes = false);
  // Queues an offer with the messages before it (`payloads`, the offer last) as one unit that
  // supersedes like an offer; `done` hears of the unit once.
  bool post_offer(network::ClientId client, std::vector<nlohmann::json> payloads, Done done);
  // Queues the window list, replacing one that has not been handed over yet.
  void post_window_list(std::vector<network::WindowInfo> windows, Done done);

  // The client has gone: its lane's messages are dropped, queued or not.
  void close(network::ClientId client);
  // Drops everything and accepts nothing more.
  void close_all();
  // Completes once no lane is sending.
  vantrel::async::awaitable<void> wait_idle() { return senders_->wait_idle(); }

 private:
  SignalingOutbox(vantrel::async::Executor executor, std::shared_ptr<network::SignalingClient> signaling)
      : executor_(std::move(executor)),
        signaling_(std::move(signaling)),
        senders_(std::make_shared<vantrel::async::TaskCounter>()) {}

  struct Item {
    std::vector<nlohmann::json> payloads;  // sent in order; one but for an offer's unit
    Done done;
    bool negotiation = false;  // an offer or a candidate: superseded by a newer offer
  };
  bool enqueue(network::ClientId client, Item item, bool supersedes);
  struct Lane {
    explicit Lane(std::uint64_t registration) : scope(registration) {}
    network::MessageScope scope;  // the registration whose session the client joined
    std::deque<Item> items;
    bool sending = false;
    bool overflowing = false;  // the lane dropped a message and has not drained since
  };
  struct WindowListLane {
    std::optional<std::vector<network::WindowInfo>> pending;
    Done done;
    bool sending = false;
  };

  vantrel::async::awaitable<void> drain(network::ClientId client, std::shared_ptr<Lane> lane);
  vantrel::async::awaitable<void> drain_window_lists();

  vantrel::async::Executor executor_;
  std::shared_ptr<network::SignalingClient> signaling_;
  std::shared_ptr<vantrel::async::TaskCounter> senders_;
  std::mutex mutex_;
  std::map<network::ClientId, std::shared_ptr<Lane>> lanes_;
  WindowListLane window_lists_;
  bool closed_ = false;
};

}  // namespace vantrel_host
