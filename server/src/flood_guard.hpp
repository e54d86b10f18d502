// Per-connection message rate limit: a token bucket, and a verdict for each message that turns
// a flood that goes on into a disconnection.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantrel_signaling {

struct FloodLimits {
  double messages_per_second = 100;
  double burst = 200;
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
  Verdict check(Clock::time_point now);

 private:
  FloodLimits limits_;
  double tokens_;
  double strikes_ = 0;
  Clock::time_point last_check_;
};

}  // namespace vantrel_signaling
