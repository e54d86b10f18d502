/*
 * Wraps NegotiationQueue behind mutex_ and runs one coroutine per client that needs an offer.
 * Marking calls update the queue and kick the client: a client without a worker gets a new task
 * posted to the executor, while a client that has one is flagged as poked and its timer is
 * cancelled. The worker asks the queue for its next step, makes the offer through the streaming
 * manager, reports it as sent or failed, and posts the payloads to the outbox. When the queue has
 * nothing more to do, the worker removes its entry and ends.
 */
#include "main/negotiator.hpp"

#include "main/media_negotiation.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using vantrel::async::awaitable;
using vantrel::async::Clock;

const vantrel::log::Logger kLog{"vantrel_host"};

const char* mode_name(bool media) { return media ? "media" : "jpeg"; }

}  // namespace

// The constructor is private, so every Negotiator is owned by a shared_ptr, which kick_locked
// needs for shared_from_this.
std::shared_ptr<Negotiator> Negotiator::create(Dependencies dependencies) {
  return std::shared_ptr<Negotiator>(new Negotiator(std::move(dependencies)));
}

void Negotiator::first_offer(const ClientId& client) {
  std::lock_guard lock(mutex_);
  queue_.first_offer(client);
}

void Negotiator::first_offer_sent(const ClientId& client) {
  std::lock_guard lock(mutex_);
  queue_.offer_sent(client, Clock::now());
}

void Negotiator::first_offer_failed(const ClientId& client) {
  std::lock_guard lock(mutex_);
  // The first offer carries no media tracks, so the client is recorded as out of media mode unless
  // a request was marked meanwhile; anything still marked gets a worker.
  queue_.offer_failed(client, false);
  if (queue_.pending(client)) kick_locked(client);
}

void Negotiator::request_mode(const ClientId& client, bool media) {
  std::lock_guard lock(mutex_);
  queue_.request_mode(client, media);
  kick_locked(client);
}

std::optional<bool> Negotiator::media_mode(const ClientId& client) {
  std::lock_guard lock(mutex_);
  return queue_.media_mode(client);
}

std::size_t Negotiator::media_clients() {
  std::lock_guard lock(mutex_);
  return queue_.media_clients();
}

void Negotiator::tracks_changed() {
  std::lock_guard lock(mutex_);
  for (const auto& client : queue_.tracks_changed()) kick_locked(client);
}

// The id is atomic and not under mutex_: media offers built after this call name the new id, while
// one already built keeps the old id.
void Negotiator::set_input_window(std::uint64_t window_id) { input_window_id_ = window_id; }

void Negotiator::restart_ice(const ClientId& client) {
  std::lock_guard lock(mutex_);
  queue_.request_ice_restart(client);
  kick_locked(client);
}

awaitable<vantrel::Status> Negotiator::apply_answer(const ClientId& client, std::string sdp) {
  NegotiationQueue::AnswerVerdict verdict;
  {
    std::lock_guard lock(mutex_);
    // The lock is released before the await, so marking calls and workers are not blocked while
    // the manager applies the answer.
    verdict = queue_.answer_arrived(client);
  }
  switch (verdict) {
    case NegotiationQueue::AnswerVerdict::UnknownClient:
      co_return co_await deps_.manager->set_remote_answer(client, std::move(sdp));
    case NegotiationQueue::AnswerVerdict::NoOfferOut:
      co_return vantrel::Error("No offer awaits an answer from this client");
    case NegotiationQueue::AnswerVerdict::Apply:
      break;
  }
  auto applied = co_await deps_.manager->set_remote_answer(client, std::move(sdp));
  std::lock_guard lock(mutex_);
  // A refused answer leaves the offer waiting for another, while a successful one frees the
  // client, and marks made meanwhile get their worker kicked.
  queue_.answer_applied(client, applied.ok());
  if (queue_.pending(client)) kick_locked(client);
  co_return applied;
}

void Negotiator::forget(const ClientId& client) {
  std::lock_guard lock(mutex_);
  queue_.forget(client);
  // The kick only wakes an existing worker, whose next look finds the client gone and ends it; no
  // task is started for a forgotten client.
  if (workers_.contains(client)) kick_locked(client);
}

void Negotiator::close() {
  std::lock_guard lock(mutex_);
  // With closed_ set, kick_locked neither starts nor pokes workers, and each worker's next look
  // ends it; cancelling the timers wakes the workers that are waiting.
  closed_ = true;
  for (const auto& [client, worker] : workers_) {
    if (worker.timer) asio::post(worker.timer->get_executor(), [timer = worker.timer] { timer->cancel(); });
  }
}

void Negotiator::kick_locked(const ClientId& client) {
  if (closed_) return;
  auto it = workers_.find(client);
  if (it == workers_.end()) {
    workers_.emplace(client, Worker{});
    // Posted: a task spawned from here could start at once, on this thread, and want mutex_.
    asio::post(deps_.executor, [self = shared_from_this(), client,
                                token = vantrel::async::TaskCounter::start(tasks_)]() mutable {
      vantrel::async::spawn(self->deps_.executor, [self, client, token = std::move(token)]() mutable {
        return self->work(client, std::move(token));
      });
    });
    return;
  }
  // The worker checks poked between setting its timer and starting its wait, so a kick that lands
  // in that gap is not lost.
  it->second.poked = true;
  // Posted to the timer's strand: it cancels a wait the task is in, or is about to begin.
  if (it->second.timer) asio::post(it->second.timer->get_executor(), [timer = it->second.timer] { timer->cancel(); });
}

awaitable<void> Negotiator::work(ClientId client, vantrel::async::TaskCounter::Token token) {
  (void)token;
  // Each task has one timer, stored in its worker entry on every look so that kick_locked and
  // close can cancel it.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    NegotiationQueue::Step step;
    {
      std::lock_guard lock(mutex_);
      Worker& worker = workers_[client];
      worker.timer = timer;
      worker.poked = false;
      if (!closed_) step = queue_.next(client, Clock::now());
      if (!step.offer && !step.wake_at) {
        // The entry is erased under the same lock as the look, so any later kick finds no worker
        // and starts a new task.
        workers_.erase(client);
        co_return;
      }
    }
    if (step.offer) {
      // After an offer the loop looks again at once: a sent offer yields its answer deadline or
      // nothing, and a failed one waits out min_interval before the retry.
      co_await make_offer(client, *step.offer);
      continue;
    }
    timer->expires_at(*step.wake_at);
    {
      // A change after the look above has posted a cancel to this strand, which runs only once
      // the wait below has begun; a change before it is seen here.
      std::lock_guard lock(mutex_);
      if (workers_[client].poked) continue;
    }
    vantrel::async::error_code ec;
    // The error is captured and ignored: a cancel from a kick or from close just ends the wait,
    // and the loop looks again.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> Negotiator::make_offer(const ClientId& client, OfferPlan plan) {
  // The connection's candidates wait until the offer they belong to is in the lane.
  auto gate = co_await deps_.forwarders->hold(client);
  const auto began = Clock::now();
  if (plan.media_path) {
    co_await make_media_offer(client, plan);
  } else {
    co_await make_plain_offer(client, plan);
  }
  kLog.debug("Made the {}offer for {} in {} ms", plan.ice_restart ? "ICE restart " : "", client,
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
}

std::optional<std::uint64_t> Negotiator::line_allowed(const ClientId& client, MemberLine line) {
  // Without a limiter, every line is allowed and given a count of zero.
  return deps_.limiter != nullptr ? deps_.limiter->line_allowed(client, line) : std::optional<std::uint64_t>(0);
}

awaitable<void> Negotiator::make_media_offer(const ClientId& client, const OfferPlan& plan) {
  auto offer = co_await deps_.manager->set_media_mode(client, plan.media, plan.ice_restart);
  if (!offer) {
    // After a failure the manager is asked which mode the client is actually in; no answer means
    // the client has gone, and false is recorded.
    const auto now = co_await deps_.manager->media_mode(client);
    failed(client, now.value_or(false));
    if (!now) co_return;  // the client has gone
    // Only an offer that answers the client's media_request sends an error reply; a failed track
    // update is only logged.
    if (plan.answers_request) {
      if (auto held = line_allowed(client, MemberLine::MediaFailed)) {
        kLog.warn("Failed to switch {} to {} mode: {}{}", client, mode_name(plan.media), offer.error().message(),
                  held_back(*held));
      }
      deps_.outbox->post(client,
                         media_error_payload(*now, "Failed to renegotiate the connection: " + offer.error().message()),
                         [](const vantrel::Status& sent) {
                           if (!sent) kLog.warn("Failed to send media mode: {}", sent.error().message());
                         });
    } else if (auto held = line_allowed(client, MemberLine::TracksFailed)) {
      kLog.warn("Failed to update the tracks of {}: {}{}", client, offer.error().message(), held_back(*held));
    }
    co_return;
  }
  // The offer is reported as sent before it is posted, so an answer that arrives quickly finds the
  // offer out.
  sent(client);
  std::vector<json> unit;
  unit.push_back(media_mode_payload(input_window_id_, deps_.manager->config().media, plan.media, offer->tracks));
  unit.push_back(offer_payload(offer->sdp));
  // Any member's selection renegotiates every client in media mode: its line is spaced out.
  const auto held = plan.ice_restart ? std::optional<std::uint64_t>(0) : line_allowed(client, MemberLine::MediaOfferSent);
  deps_.outbox->post_offer(client, std::move(unit), [client, restart = plan.ice_restart, held](const vantrel::Status& sent) {
    if (!sent) {
      kLog.warn("Failed to send media offer: {}", sent.error().message());
    } else if (restart) {
      kLog.info("Sent ICE restart offer to {}", client);
    } else if (held) {
      kLog.info("Sent media offer to {}{}", client, held_back(*held));
    }
  });
}

awaitable<void> Negotiator::make_plain_offer(const ClientId& client, const OfferPlan& plan) {
  auto offer = plan.ice_restart ? co_await deps_.manager->create_offer_with_ice_restart(client)
                                : co_await deps_.manager->create_offer(client);
  if (!offer) {
    // Plain offers go only to clients out of media mode, because media_path is set for those in
    // it, so recording false keeps their mode unchanged.
    failed(client, false);
    kLog.warn("Failed to create {} for {}: {}", plan.ice_restart ? "ICE restart offer" : "offer", client,
              offer.error().message());
    co_return;
  }
  sent(client);
  std::vector<json> unit;
  unit.push_back(offer_payload(*offer));
  deps_.outbox->post_offer(client, std::move(unit), [client, restart = plan.ice_restart](const vantrel::Status& sent) {
    if (!sent) {
      kLog.error("Failed to send {}: {}", restart ? "ICE restart offer" : "offer", sent.error().message());
    } else {
      kLog.info("Sent {} to {}", restart ? "ICE restart offer" : "SDP offer", client);
    }
  });
}

void Negotiator::sent(const ClientId& client) {
  std::lock_guard lock(mutex_);
  queue_.offer_sent(client, Clock::now());
}

void Negotiator::failed(const ClientId& client, bool media_now) {
  std::lock_guard lock(mutex_);
  queue_.offer_failed(client, media_now);
}

}  // namespace vantrel_host
