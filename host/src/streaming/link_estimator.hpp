// How fast a client's link delivers, from the connection's byte counts (`network::LinkStatus`):
// while the link is busy (bytes stay queued between two observations), the bytes the client
// acknowledged per second are what the link can carry. Spans of busy time are summed until they
// make one sample of at least `sample_span`; the estimate is the largest sample of the last
// `window`, so that a sample taken while the transport was still ramping up does not pull it
// down. Samples taken while the link was idle at times are lower bounds of what it can carry:
// they only ever raise the estimate (a burst that drained between two observations says the
// link carries at least the burst in that time). When the link has not been busy for a whole
// window the estimate is forgotten: the sender then tries more, and measures again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "network/peer/peer_connection.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

struct LinkEstimatorSettings {
  // A backlog at least this large at both ends of an interval makes it busy.
  std::uint64_t busy_backlog = 1500;
  std::chrono::milliseconds sample_span{100};
  std::chrono::milliseconds window{2000};
  // The round-trip floor is the smallest sample of this long.
  std::chrono::milliseconds rtt_window{10000};
};

class LinkEstimator {
 public:
  using Clock = vantrel::async::Clock;

  explicit LinkEstimator(LinkEstimatorSettings settings = {}) : settings_(settings) {}

  void observe(Clock::time_point now, const network::LinkStatus& status);

  // Bytes per second the link delivers; nothing before the first sample.
  std::optional<double> rate() const { return rate_; }
  // Bytes handed over and not yet acknowledged, at the last observation.
  std::uint64_t backlog() const { return last_ ? last_->status.backlog() : 0; }
  // The smallest recent round trip of the client's transport; zero before the first sample.
  std::chrono::microseconds min_rtt() const;

 private:
  struct Observation {
    Clock::time_point at;
    network::LinkStatus status;
  };
  struct Sample {
    Clock::time_point at;
    double rate;
  };
  void add_sample(Clock::time_point now, double rate, bool busy);
  void add_rtt(Clock::time_point now, std::chrono::microseconds rtt);

  LinkEstimatorSettings settings_;
  std::optional<Observation> last_;
  Clock::time_point last_busy_sample_{};
  Clock::duration busy_time_{};
  std::uint64_t busy_bytes_ = 0;
  Clock::duration idle_time_{};
  std::uint64_t idle_bytes_ = 0;
  std::deque<Sample> busy_samples_;
  std::optional<double> rate_;
  std::deque<std::pair<Clock::time_point, std::chrono::microseconds>> rtts_;
};

}  // namespace vantrel_host::streaming
