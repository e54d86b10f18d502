// Makes the offers the negotiation queue calls for, away from the session loop: each client that
// needs an offer gets a task of its own, which makes the offer when the client's turn has come
// (its previous offer answered, the minimum interval passed), posts it to the client's outbox
// lane and ends once nothing more is marked. The loop only marks what changed and returns at
// once; what one client's renegotiation costs is taken on that client's task.
//
// An offer that changes the client's media tracks (and every offer to a client in media mode)
// goes out as one unit with its `media_mode` message, so that the two are sent, or superseded,
// together. Candidates of the client's connection stay behind the offer they belong to.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "main/candidate_forwarder.hpp"
#include "main/negotiation_queue.hpp"
#include "main/request_limiter.hpp"
#include "main/signaling_outbox.hpp"
#include "streaming/streaming_manager.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_host {

class Negotiator : public std::enable_shared_from_this<Negotiator> {
 public:
  using ClientId = vantrel_shared::types::ClientId;

  struct Dependencies {
    vantrel::async::Executor executor;
    std::shared_ptr<streaming::StreamingManager> manager;
    std::shared_ptr<SignalingOutbox> outbox;
    // Outlives the tasks: the session waits for them (`wait_idle`) before it lets go of it.
    CandidateForwarders* forwarders = nullptr;
    // Spaces out the lines each client's offers cause; outlives the tasks too.
    RequestLimiter* limiter = nullptr;
    std::uint64_t input_window_id = 0;  // named in every media_mode message
    NegotiationTiming timing{};
  };

  static std::shared_ptr<Negotiator> create(Dependencies dependencies);

  // The first offer of a new connection, made by the session loop itself: `first_offer` before
  // it is created, then `first_offer_sent` before it is posted, or `first_offer_failed`.
  void first_offer(const ClientId& client);
  void first_offer_sent(const ClientId& client);
  void first_offer_failed(const ClientId& client);

  // A media_request the client may have (the reply goes with the offer).
  void request_mode(const ClientId& client, bool media);
  // The mode the client is in or on its way to; nothing for a client without a connection.
  std::optional<bool> media_mode(const ClientId& client);
  // How many clients are in media mode or on their way there.
  std::size_t media_clients();
  // The capture list changed: the clients in media mode get new offers.
  void tracks_changed();
  // The client's connection needs an ICE restart.
  void restart_ice(const ClientId& client);
  // The window remote input goes to now, named in the media_mode messages from here on.
  void set_input_window(std::uint64_t window_id);

  // Applies the client's answer when an offer awaits one; otherwise the answer is refused
  // ("No offer awaits an answer from this client"). For a client that never had an offer the
  // streaming manager has the say ("Peer not found").
  vantrel::async::awaitable<vantrel::Status> apply_answer(const ClientId& client, std::string sdp);

  // The client has left.
  void forget(const ClientId& client);
  // No more offers: tasks end after the offer they are making.
  void close();
  vantrel::async::awaitable<void> wait_idle() { return tasks_->wait_idle(); }

 private:
  explicit Negotiator(Dependencies dependencies)
      : deps_(std::move(dependencies)), queue_(deps_.timing), tasks_(std::make_shared<vantrel::async::TaskCounter>()) {}

  struct Worker {
    bool poked = false;  // something changed since the task last looked
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  // With mutex_ held: makes sure the client's task looks at the queue again soon.
  void kick_locked(const ClientId& client);
  vantrel::async::awaitable<void> work(ClientId client, vantrel::async::TaskCounter::Token token);
  vantrel::async::awaitable<void> make_offer(const ClientId& client, OfferPlan plan);
  vantrel::async::awaitable<void> make_media_offer(const ClientId& client, const OfferPlan& plan);
  vantrel::async::awaitable<void> make_plain_offer(const ClientId& client, const OfferPlan& plan);
  void sent(const ClientId& client);
  std::optional<std::uint64_t> line_allowed(const ClientId& client, MemberLine line);
  void failed(const ClientId& client, bool media_now);

  Dependencies deps_;
  std::atomic<std::uint64_t> input_window_id_{deps_.input_window_id};
  std::mutex mutex_;
  NegotiationQueue queue_;
  std::map<ClientId, Worker> workers_;  // the clients whose task runs
  bool closed_ = false;
  std::shared_ptr<vantrel::async::TaskCounter> tasks_;
};

}  // namespace vantrel_host
