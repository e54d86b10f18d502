/*
 * Keeps each client's negotiation state in a map. request_mode, tracks_changed and
 * request_ice_restart only set flags; next turns those flags into an OfferPlan once the client is
 * Idle and the spacing allows. The offer_sent/offer_failed and answer_arrived/answer_applied pairs
 * then move the phase from Making to AwaitingAnswer, Applying and back to Idle. Calls that report
 * progress for a client the queue does not know are ignored, but the marking calls create an entry
 * through operator[].
 */
#include "main/negotiation_queue.hpp"

#include <algorithm>

namespace vantrel_host {

void NegotiationQueue::first_offer(const ClientId& client) {
  Client fresh;
  fresh.phase = Phase::Making;
  // The fresh entry drops all earlier flags, plans and timestamps, and its phase is already
  // Making, so the first offer is reported through offer_sent or offer_failed without going
  // through next.
  clients_[client] = fresh;
}

void NegotiationQueue::request_mode(const ClientId& client, bool media) {
  Client& c = clients_[client];
  c.media = media;
  c.tracks_change = true;
  c.request_waiting = true;
}

std::vector<NegotiationQueue::ClientId> NegotiationQueue::tracks_changed() {
  std::vector<ClientId> changed;
  for (auto& [id, c] : clients_) {
    // Clients whose mode is false are skipped, including one whose marked request for the data
    // channel has not been offered yet.
    if (!c.media) continue;
    c.tracks_change = true;
    changed.push_back(id);
  }
  return changed;
}

void NegotiationQueue::request_ice_restart(const ClientId& client) { clients_[client].ice_restart = true; }

std::optional<bool> NegotiationQueue::media_mode(const ClientId& client) const {
  auto it = clients_.find(client);
  if (it == clients_.end()) return std::nullopt;
  return it->second.media;
}

std::size_t NegotiationQueue::media_clients() const {
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& entry) { return entry.second.media; }));
}

bool NegotiationQueue::pending(const ClientId& client) const {
  auto it = clients_.find(client);
  return it != clients_.end() && marked(it->second);
}

OfferPlan NegotiationQueue::take_plan(Client& c) {
  OfferPlan plan;
  // A client in media mode gets every offer with its track list, so that the two never part.
  plan.media_path = c.tracks_change || c.media;
  plan.media = c.media;
  plan.ice_restart = c.ice_restart;
  plan.answers_request = c.request_waiting;
  // Marks are cleared only here, so a change marked while this offer is being made or awaits its
  // answer stays for the next offer.
  c.tracks_change = c.ice_restart = c.request_waiting = false;
  return plan;
}

NegotiationQueue::Step NegotiationQueue::next(const ClientId& client, Clock::time_point now) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return {};
  Client& c = it->second;
  if (c.phase == Phase::AwaitingAnswer) {
    if (!marked(c)) return {};
    // With answer_timeout at 10 s and an offer sent at t=0, a call at t=4 s returns a wake time of
    // 10 s, and a call at t=10 s puts the client back to Idle; with nothing marked, no wake time
    // is returned at all.
    const auto given_up_at = c.sent_at + timing_.answer_timeout;
    if (now < given_up_at) return Step{std::nullopt, given_up_at};
    // The answer is overdue: the next offer replaces the one out and carries what it carried.
    c.ice_restart = c.ice_restart || c.out.ice_restart;
    c.tracks_change = c.tracks_change || c.out.media_path;
    c.phase = Phase::Idle;
  }
  if (c.phase != Phase::Idle || !marked(c)) return {};
  if (c.last_offer_at) {
    // With min_interval at 250 ms and the last offer at t=1.0 s, a call at t=1.1 s returns a wake
    // time of 1.25 s.
    const auto due = *c.last_offer_at + timing_.min_interval;
    if (now < due) return Step{std::nullopt, due};
  }
  c.out = take_plan(c);
  c.phase = Phase::Making;
  c.last_offer_at = now;
  return Step{c.out, std::nullopt};
}

void NegotiationQueue::offer_sent(const ClientId& client, Clock::time_point now) {
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.phase != Phase::Making) return;
  it->second.phase = Phase::AwaitingAnswer;
  it->second.sent_at = now;
  // last_offer_at was stamped when making began and only ever moves later here, so the spacing
  // counts from the later of the two moments.
  if (!it->second.last_offer_at || *it->second.last_offer_at < now) it->second.last_offer_at = now;
}

void NegotiationQueue::offer_failed(const ClientId& client, bool media_now) {
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.phase != Phase::Making) return;
  Client& c = it->second;
  c.phase = Phase::Idle;
  // A mode asked for since then stands; otherwise the client stays where it is.
  if (!c.tracks_change) c.media = media_now;
}

NegotiationQueue::AnswerVerdict NegotiationQueue::answer_arrived(const ClientId& client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return AnswerVerdict::UnknownClient;
  // An answer while the offer is still being made or applied, or when no offer was sent, is
  // refused and leaves the phase as it was.
  if (it->second.phase != Phase::AwaitingAnswer) return AnswerVerdict::NoOfferOut;
  it->second.phase = Phase::Applying;
  return AnswerVerdict::Apply;
}

void NegotiationQueue::answer_applied(const ClientId& client, bool ok) {
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.phase != Phase::Applying) return;
  // A refused answer puts the offer back to awaiting one, and the timeout still runs from the
  // original sent_at.
  it->second.phase = ok ? Phase::Idle : Phase::AwaitingAnswer;
}

void NegotiationQueue::forget(const ClientId& client) { clients_.erase(client); }

}  // namespace vantrel_host
