#include "streaming/link_estimator.hpp"

#include <algorithm>
#include <utility>

namespace vantrel_host::streaming {
namespace {

double seconds(LinkEstimator::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void LinkEstimator::observe(Clock::time_point now, const network::LinkStatus& status) {
  const Clock::duration recent_span = std::max<Clock::duration>(settings_.recent_rtt_span, 2 * min_rtt());
  while (!recent_rtts_.empty() && now - recent_rtts_.front().first > recent_span) recent_rtts_.pop_front();
  if (status.rtt.count() > 0 && status.rtt != last_rtt_) {
    // A new round-trip sample (the transport reports its latest).
    last_rtt_ = status.rtt;
    add_min_sample(rtts_, now, status.rtt, settings_.rtt_window);
    add_min_sample(recent_rtts_, now, status.rtt, recent_span);
  }
  if (!last_ || status.submitted_bytes < last_->submitted_bytes || status.delivered_bytes < last_->delivered_bytes) {
    // The first look, or counts of another transport: start over.
    last_ = status;
    last_at_ = now;
    delivered_at_ = now;
    bubble_ = status.submitted_bytes;
    marked_ = status.submitted_bytes;
    marks_.clear();
    burst_.reset();
    return;
  }
  const bool lost = status.retransmitted_bytes > last_->retransmitted_bytes;
  const bool was_empty = last_->backlog() == 0;
  const std::uint64_t last_submitted = last_->submitted_bytes;
  const Clock::time_point last_at = std::exchange(last_at_, now);
  if (status.delivered_bytes > last_->delivered_bytes) {
    // The transport's own time of the acknowledgement, when it says.
    const bool known = status.delivered_at != Clock::time_point{} && status.delivered_at <= now;
    delivered_at_ = known ? std::max(status.delivered_at, delivered_at_) : now;
  }
  last_ = status;

  while (!marks_.empty() && marks_.front().submitted <= status.delivered_bytes) {
    const Mark mark = marks_.front();
    marks_.pop_front();
    const Clock::duration span = delivered_at_ - mark.delivered_at;
    const std::uint64_t bytes = status.delivered_bytes - mark.delivered;
    if (span < settings_.min_sample_span || bytes < settings_.min_sample_bytes) continue;
    add_sample(now, static_cast<double>(bytes) / seconds(span), !mark.app_limited);
  }

  if (burst_ && status.delivered_bytes >= burst_->end) {
    // A burst has drained: its bytes took at most the time from hand-over to the last
    // acknowledgement less one round trip to cross the link (less still if they queued behind
    // earlier ones). On a link the host does not fill, this is the only sign of how much more it
    // could carry.
    const Clock::duration drain = delivered_at_ - burst_->start - min_rtt();
    const std::uint64_t bytes = burst_->bytes;
    if (drain >= settings_.min_burst_drain && min_rtt().count() > 0) {
      add_sample(now, static_cast<double>(bytes) / seconds(drain), false);
    }
    burst_.reset();
  }
  if (!burst_ && status.submitted_bytes - last_submitted >= settings_.min_burst_bytes) {
    burst_ = Burst{last_at, status.submitted_bytes - last_submitted, status.submitted_bytes};
  }

  // Full: more queued than the link carries in a round trip. Otherwise everything submitted so
  // far is application-limited until it has been delivered.
  const double pipe = std::max(static_cast<double>(settings_.min_pipe_bytes),
                               reference_rate() * std::chrono::duration<double>(min_rtt()).count());
  full_ = min_rtt().count() > 0 && static_cast<double>(status.backlog()) >= pipe;
  if (!full_) bubble_ = status.submitted_bytes;

  if (status.submitted_bytes > marked_) {
    // A flight that began on an empty link starts when its bytes were handed over (after the
    // last look), not at the last delivery.
    const Clock::time_point start = was_empty ? std::max(last_at, delivered_at_) : delivered_at_;
    marks_.push_back(Mark{start, status.submitted_bytes, status.delivered_bytes, bubble_ > status.delivered_bytes});
    marked_ = status.submitted_bytes;
    if (marks_.size() > settings_.max_marks) marks_.pop_front();
  }

  const bool queue_grew =
      min_rtt().count() > 0 && recent_rtt() > min_rtt() + std::chrono::duration_cast<std::chrono::microseconds>(
                                                              settings_.queue_allowance);
  if (lost || queue_grew) rebase(now);
}

double LinkEstimator::reference_rate() const {
  return capacity_ ? *capacity_ : std::max(settings_.initial_rate, floor_);
}

void LinkEstimator::add_sample(Clock::time_point now, double rate, bool of_full_link) {
  delivered_.push_back({now, rate});
  while (now - delivered_.front().at > settings_.window) delivered_.pop_front();
  floor_ = 0;
  for (const Sample& s : delivered_) floor_ = std::max(floor_, s.rate);

  // A sample of a link that was not kept full says only that the link carries at least this.
  if (!of_full_link && !(capacity_ && rate > *capacity_)) return;
  if (capacity_) rate = std::min(rate, *capacity_ * settings_.max_step_up);
  samples_.push_back({now, rate});
  if (!measured_since_) measured_since_ = now;
  // The last window of samples counts, however old: without new ones the estimate stays.
  while (samples_.back().at - samples_.front().at > settings_.window) samples_.pop_front();
  double best = 0;
  for (const Sample& s : samples_) best = std::max(best, s.rate);
  capacity_ = best;
}

void LinkEstimator::rebase(Clock::time_point now) {
  // Once per recent window at most: the samples it keeps are those that came since.
  const Clock::duration recent = settings_.recent_window + min_rtt();
  if (last_rebase_ && now - *last_rebase_ < recent) return;
  const auto is_recent = [&](const Sample& s) { return now - s.at <= recent; };
  if (std::none_of(samples_.begin(), samples_.end(), is_recent)) return;
  last_rebase_ = now;
  ++congestion_events_;
  while (!is_recent(samples_.front())) samples_.pop_front();
  double best = 0;
  for (const Sample& s : samples_) best = std::max(best, s.rate);
  capacity_ = best;
}

void LinkEstimator::forget_capacity() {
  samples_.clear();
  capacity_.reset();
  measured_since_.reset();
}

void LinkEstimator::add_min_sample(RttSamples& samples, Clock::time_point now, std::chrono::microseconds rtt,
                                   Clock::duration span) {
  while (!samples.empty() && now - samples.front().first > span) samples.pop_front();
  // Keep the samples increasing: an older, larger one can never be the minimum again.
  while (!samples.empty() && samples.back().second >= rtt) samples.pop_back();
  samples.emplace_back(now, rtt);
}

std::chrono::microseconds LinkEstimator::min_rtt() const {
  return rtts_.empty() ? std::chrono::microseconds{0} : rtts_.front().second;
}

std::chrono::microseconds LinkEstimator::recent_rtt() const {
  return recent_rtts_.empty() ? std::chrono::microseconds{0} : recent_rtts_.front().second;
}

}  // namespace vantrel_host::streaming
