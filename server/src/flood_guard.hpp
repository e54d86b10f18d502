// Per-connection rate limit on messages and on their bytes: two token buckets, and a verdict
// for each message that turns a flood that goes on into a disconnection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "token_bucket.hpp"

namespace vantrel_signaling {

struct FloodLimits {
  double messages_per_second = 100;
  double burst = 200;
  double bytes_per_second = 1 << 20;
  double byte_burst = 2 << 20;  // at least the largest message the connection may send
  // Every refused message is a strike; strikes are forgiven at this rate, and the connection is
  // closed when they pile up beyond `strikes_before_close`.
  double strikes_forgiven_per_second = 10;
  double strikes_before_close = 100;
};

class FloodGuard {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict {
    Accept,
    RefuseAndWarn,  // the first refused message of a flood: tell the client
    Refuse,         // later ones: drop silently
    Close,          // the flood went on: close the connection
  };

  explicit FloodGuard(FloodLimits limits = {}, Clock::time_point now = Clock::now());
  // One message of `bytes` that counts as `messages` (a message sent in several frames counts
  // each frame); a refused one is one strike however many it counts as.
  Verdict check(Clock::time_point now, std::size_t bytes = 0, std::size_t messages = 1);
  // New limits (the connection changed role); tokens already earned are kept up to the bursts.
  void set_limits(const FloodLimits& limits, Clock::time_point now);

 private:
  FloodLimits limits_;
  TokenBucket messages_;
  TokenBucket bytes_;
  double strikes_ = 0;
  Clock::time_point last_check_;
};

}  // namespace vantrel_signaling
