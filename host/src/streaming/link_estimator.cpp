#include "streaming/link_estimator.hpp"

#include <algorithm>

namespace vantrel_host::streaming {

void LinkEstimator::observe(Clock::time_point now, const network::LinkStatus& status) {
  if (status.rtt.count() > 0 && (rtts_.empty() || rtts_.back().second != status.rtt)) add_rtt(now, status.rtt);
  if (!last_ || now <= last_->at || status.delivered_bytes < last_->status.delivered_bytes) {
    last_ = Observation{now, status};
    return;
  }
  const Clock::duration span = now - last_->at;
  const std::uint64_t delivered = status.delivered_bytes - last_->status.delivered_bytes;
  const bool was_busy = last_->status.backlog() >= settings_.busy_backlog;
  const bool busy = was_busy && status.backlog() >= settings_.busy_backlog;
  last_ = Observation{now, status};

  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  if (was_busy && !busy && delivered >= 2 * settings_.busy_backlog) {
    // The queue drained within the span: the link carries at least this much. On a link faster
    // than what is sent, bursts are the only sign of its speed.
    add_sample(now, static_cast<double>(delivered) / seconds(span), false);
  }
  if (busy) {
    busy_time_ += span;
    busy_bytes_ += delivered;
    if (busy_time_ >= settings_.sample_span) {
      add_sample(now, static_cast<double>(busy_bytes_) / seconds(busy_time_), true);
      busy_time_ = {};
      busy_bytes_ = 0;
    }
  } else {
    idle_time_ += span;
    idle_bytes_ += delivered;
    if (idle_time_ >= settings_.sample_span) {
      add_sample(now, static_cast<double>(idle_bytes_) / seconds(idle_time_), false);
      idle_time_ = {};
      idle_bytes_ = 0;
    }
    // A link that has not been kept busy for a whole window may have recovered from what was
    // measured: forget the estimate, so the sender tries more (and measures again) instead of
    // holding back for good on an old low sample.
    if (rate_ && now - last_busy_sample_ > settings_.window) {
      rate_.reset();
      busy_samples_.clear();
    }
  }
}

void LinkEstimator::add_sample(Clock::time_point now, double rate, bool busy) {
  while (!busy_samples_.empty() && now - busy_samples_.front().at > settings_.window) busy_samples_.pop_front();
  if (busy) {
    busy_samples_.push_back({now, rate});
    last_busy_sample_ = now;
  } else if (!rate_) {
    last_busy_sample_ = now;  // an estimate from idle samples only ages from its first
  }
  if (!busy_samples_.empty()) {
    double best = 0;
    for (const Sample& s : busy_samples_) best = std::max(best, s.rate);
    // What the link carried while it was not kept busy is a floor of what it can carry.
    rate_ = busy ? best : std::max(best, std::max(rate, rate_.value_or(0)));
  } else if (!busy && rate > rate_.value_or(0)) {
    rate_ = rate;
  }
}

void LinkEstimator::add_rtt(Clock::time_point now, std::chrono::microseconds rtt) {
  while (!rtts_.empty() && now - rtts_.front().first > settings_.rtt_window) rtts_.pop_front();
  // Keep the samples increasing: an older, larger one can never be the minimum again.
  while (!rtts_.empty() && rtts_.back().second >= rtt) rtts_.pop_back();
  rtts_.emplace_back(now, rtt);
}

std::chrono::microseconds LinkEstimator::min_rtt() const {
  return rtts_.empty() ? std::chrono::microseconds{0} : rtts_.front().second;
}

}  // namespace vantrel_host::streaming
