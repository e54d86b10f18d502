// The audio blocks' way to one client, apart from its video sender: a block goes to the client's
// connection the moment it arrives, so it never waits behind a frame being encoded or handed over
// (of this client or any other), or it is dropped whole when the client's link cannot carry all
// of the audio. The client's sender sets the limits from its view of the link; the gate keeps
// the counts and the rate the audio used. Thread-safe, with a lock of its own that is never held
// for longer than one decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "send_policy.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host::streaming {

struct AudioLimits {
  // Bytes per second the audio may use; nothing: all of it goes.
  std::optional<double> cap;
  // A backlog beyond this no longer drains in any useful time: blocks are dropped.
  std::uint64_t stall_backlog = UINT64_MAX;
  // What the link carries, for the log line that says why blocks are dropped.
  double link_rate = 0;
};

class AudioGate {
 public:
  explicit AudioGate(vantrel_shared::types::ClientId client, double burst_blocks = 3)
      : client_(client), burst_blocks_(burst_blocks) {}

  void set_limits(Clock::time_point now, const AudioLimits& limits);
  // Whether a block of `bytes` goes to the client now (true) or is dropped whole, with `backlog`
  // bytes unacknowledged on its link.
  bool admit(Clock::time_point now, std::uint64_t bytes, std::uint64_t backlog);

  // Bytes per second the audio has used over the last second.
  double recent_rate(Clock::time_point now) const;
  std::uint64_t blocks_sent() const;
  std::uint64_t blocks_dropped() const;
  // Counts a block that was dropped before it reached the gate.
  void count_dropped();

 private:
  vantrel_shared::types::ClientId client_;
  double burst_blocks_;
  mutable std::mutex mutex_;
  AudioLimits limits_;
  TokenBucket bucket_;
  bool drop_reported_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> recent_;
};

}  // namespace vantrel_host::streaming
