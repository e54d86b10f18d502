// One SDP negotiation at a time per client: the bookkeeping, without any I/O or clock of its own
// (every call that needs the time is given it), so that tests can walk it through any order of
// events.
//
// A client has at most one offer out. Whatever asks for a new offer meanwhile (its tracks or its
// stream mode changed, its ICE needs a restart) only marks the client: the next offer follows
// the answer and carries every change marked until then. An answer counts only while an offer
// awaits it; an answer that does not apply leaves the offer waiting for another.
//
// Offers to one client are at least `min_interval` apart, so a burst of changes costs one offer.
// An offer left unanswered for `answer_timeout` no longer holds back the next one (the client
// lost it, or its answer got lost): a change marked after that is offered at once, and takes up
// what the unanswered offer carried.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "vantrel/core/async.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host {

// What the next offer to a client must do.
struct OfferPlan {
  // Made by switching the client's media tracks (and sent after its `media_mode` message),
  // rather than as a plain offer of the connection as it is.
  bool media_path = false;
  bool media = false;         // media_path: the mode the offer puts the client in
  bool ice_restart = false;   // the offer restarts ICE
  bool answers_request = false;  // a `media_request` of the client waits for this offer's reply

  bool operator==(const OfferPlan&) const = default;
};

struct NegotiationTiming {
  vantrel::async::Clock::duration min_interval = std::chrono::milliseconds(250);  // between offers to a client
  vantrel::async::Clock::duration answer_timeout = std::chrono::seconds(10);
};

class NegotiationQueue {
 public:
  using ClientId = vantrel_shared::types::ClientId;
  using Clock = vantrel::async::Clock;
  using Timing = NegotiationTiming;

  // What `next` tells the client's worker: make this offer now, or look again at `wake_at`, or
  // (neither) nothing to do until something changes.
  struct Step {
    std::optional<OfferPlan> offer;
    std::optional<Clock::time_point> wake_at;
  };

  enum class AnswerVerdict {
    Apply,          // it answers the offer out: apply it, then report with `answer_applied`
    NoOfferOut,     // no offer awaits an answer (one is still being made, or none was sent)
    UnknownClient,  // the queue has never heard of the client
  };

  explicit NegotiationQueue(Timing timing = {}) : timing_(timing) {}

  // The first offer of a new connection is being made: whatever the client had before is gone.
  // Follow it with `offer_sent` or `offer_failed`.
  void first_offer(const ClientId& client);

  // The client asked for media mode (true) or for the data channel (false).
  void request_mode(const ClientId& client, bool media);
  // The capture list changed: every client in media mode, or on its way there, needs its tracks
  // renegotiated. Returns those clients.
  std::vector<ClientId> tracks_changed();
  // The client's ICE needs a restart.
  void request_ice_restart(const ClientId& client);

  // The mode the client is in once the offers marked or out are answered; nothing for a client
  // the queue does not know.
  std::optional<bool> media_mode(const ClientId& client) const;
  // How many clients are in media mode or on their way there.
  std::size_t media_clients() const;
  // Whether something is marked for the client that no offer has carried yet.
  bool pending(const ClientId& client) const;

  // The client's worker asks what to do. An offer returned here is being made: report it with
  // `offer_sent` (before it is posted, so that its answer finds it out) or `offer_failed`.
  Step next(const ClientId& client, Clock::time_point now);
  void offer_sent(const ClientId& client, Clock::time_point now);
  // The offer could not be made; `media_now` is the mode the client is actually in.
  void offer_failed(const ClientId& client, bool media_now);

  AnswerVerdict answer_arrived(const ClientId& client);
  // The answer taken with `Apply` has been applied (`ok`), or the connection refused it: the offer
  // then still awaits its answer.
  void answer_applied(const ClientId& client, bool ok);

  void forget(const ClientId& client);
  bool knows(const ClientId& client) const { return clients_.contains(client); }

 private:
  enum class Phase { Idle, Making, AwaitingAnswer, Applying };
  struct Client {
    Phase phase = Phase::Idle;
    bool media = false;           // the mode after the marked changes
    bool tracks_change = false;   // the media tracks or the mode need an offer
    bool ice_restart = false;
    bool request_waiting = false;  // a media_request waits for its reply
    OfferPlan out;                // the offer being made or awaiting its answer
    std::optional<Clock::time_point> last_offer_at;
    Clock::time_point sent_at{};
  };

  static bool marked(const Client& c) { return c.tracks_change || c.ice_restart; }
  OfferPlan take_plan(Client& c);

  Timing timing_;
  std::map<ClientId, Client> clients_;
};

}  // namespace vantrel_host
