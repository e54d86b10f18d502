// How fast a client's link delivers, from the connection's byte counts (`network::LinkStatus`),
// measured the way a rate-based congestion controller samples delivery rates:
//
// - Whenever new bytes were handed over, a mark notes the bytes submitted and delivered so far and
//   when the delivered count last moved. Once the client has acknowledged everything submitted at
//   the mark, the bytes delivered since the mark's delivery, over the time between the two
//   deliveries, are one sample of the delivery rate. Both ends of that interval are
//   acknowledgements, so the round trip drops out: the sample is how fast the link drained what
//   it held.
// - A sample measures the link only while the sender kept it full: more than rate x round trip
//   unacknowledged. Each time the backlog falls below that (a bubble), the samples whose interval
//   reaches back before the bubble was delivered are application-limited: they tell what the host
//   sent, not what the link can carry, and may only raise the estimate.
// - A burst handed over at once shows the link's speed too: its bytes over the time they took to
//   be acknowledged, less one round trip. Such samples may also only raise the estimate.
// - The estimate (`capacity`) is the largest capacity sample of the last `window`, so that one
//   taken while the transport was ramping up does not pull it down. While no new capacity sample
//   comes (the host sends less than the link carries) the last estimate stays.
// - Signs that the link is overfilled bring it down at once to what the link delivered lately:
//   data the transport had to send again, or a round trip grown well past its floor (a queue
//   building on the path).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "network/peer/peer_connection.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

struct LinkEstimatorSettings {
  // The estimate is the largest capacity sample of this long.
  std::chrono::milliseconds window{2000};
  // After a sign of overfilling, only the samples of this long (plus a round trip) count.
  std::chrono::milliseconds recent_window{300};
  // Shorter or smaller samples say little at the grain the link is looked at.
  std::chrono::milliseconds min_sample_span{10};
  std::uint64_t min_sample_bytes = 3000;
  // Before the first capacity sample, the rate a full link is judged by.
  double initial_rate = 1'250'000;
  // At least this much unacknowledged counts as a full link (a link without a measurable round
  // trip is full with a few packets in flight).
  std::uint64_t min_pipe_bytes = 3000;
  // The smallest round trip of this long is the link's floor; one of `recent_rtt_span` (or two
  // floors, if longer) is what it is now.
  std::chrono::milliseconds rtt_window{10000};
  std::chrono::milliseconds recent_rtt_span{200};
  // A round trip this far above the floor says a queue is building beyond what the sender means
  // to keep there.
  std::chrono::milliseconds queue_allowance{150};
  // A burst of at least this many bytes handed over at once gives a sample of how fast it
  // drained, when that took at least `min_burst_drain` beyond the round trip.
  std::uint64_t min_burst_bytes = 12 * 1024;
  std::chrono::milliseconds min_burst_drain{2};
  // A capacity sample may raise the estimate at most this many times over.
  double max_step_up = 2.0;
  std::size_t max_marks = 2048;
};

class LinkEstimator {
 public:
  using Clock = vantrel::async::Clock;

  explicit LinkEstimator(LinkEstimatorSettings settings = {}) : settings_(settings) {}

  void observe(Clock::time_point now, const network::LinkStatus& status);

  // Bytes per second the link carries, from samples taken while it was full (or higher ones);
  // nothing before the first.
  std::optional<double> capacity() const { return capacity_; }
  // The highest delivery rate of the last window, full link or not: the link carries at least
  // this much.
  double delivered_floor() const { return floor_; }
  // When the first capacity sample came.
  std::optional<Clock::time_point> measured_since() const { return measured_since_; }
  // Forgets the capacity (the sender found the link carries more than it says): the next
  // samples of a full link measure it again.
  void forget_capacity();

  // Bytes handed over and not yet acknowledged, at the last observation.
  std::uint64_t backlog() const { return last_ ? last_->backlog() : 0; }
  // The smallest round trip of the client's transport lately; zero before the first sample.
  std::chrono::microseconds min_rtt() const;
  // The smallest round trip of the last moments.
  std::chrono::microseconds recent_rtt() const;
  // Whether the last observation found the link full (more than rate x round trip queued).
  bool full() const { return full_; }
  // How often the estimate was brought down for loss or a growing round trip.
  std::uint64_t congestion_events() const { return congestion_events_; }

 private:
  struct Mark {
    Clock::time_point delivered_at;
    std::uint64_t submitted;
    std::uint64_t delivered;
    bool app_limited;
  };
  struct Sample {
    Clock::time_point at;
    double rate;
  };
  struct Burst {
    Clock::time_point start;
    std::uint64_t bytes;
    std::uint64_t end;  // the bytes submitted with it
  };
  using RttSamples = std::deque<std::pair<Clock::time_point, std::chrono::microseconds>>;

  void add_sample(Clock::time_point now, double rate, bool of_full_link);
  void rebase(Clock::time_point now);
  static void add_min_sample(RttSamples& samples, Clock::time_point now, std::chrono::microseconds rtt,
                             Clock::duration span);
  double reference_rate() const;

  LinkEstimatorSettings settings_;
  std::optional<network::LinkStatus> last_;
  Clock::time_point last_at_{};
  Clock::time_point delivered_at_{};  // of the last acknowledgement
  std::uint64_t bubble_ = 0;  // bytes submitted at the last bubble
  bool full_ = false;
  std::deque<Mark> marks_;
  std::uint64_t marked_ = 0;  // bytes submitted at the newest mark
  std::optional<Burst> burst_;
  std::deque<Sample> samples_;   // capacity samples, oldest first
  std::deque<Sample> delivered_;  // every sample, for the floor
  std::optional<double> capacity_;
  double floor_ = 0;
  std::optional<Clock::time_point> measured_since_;
  RttSamples rtts_;
  RttSamples recent_rtts_;
  std::chrono::microseconds last_rtt_{0};
  std::optional<Clock::time_point> last_rebase_;
  std::uint64_t congestion_events_ = 0;
};

}  // namespace vantrel_host::streaming
