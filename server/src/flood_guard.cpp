#include "flood_guard.hpp"

#include <algorithm>

namespace vantrel_signaling {

FloodGuard::FloodGuard(FloodLimits limits, Clock::time_point now)
    : limits_(limits), tokens_(limits.burst), last_check_(now) {}

FloodGuard::Verdict FloodGuard::check(Clock::time_point now) {
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_check_).count());
  last_check_ = std::max(last_check_, now);
  tokens_ = std::min(limits_.burst, tokens_ + elapsed * limits_.messages_per_second);
  strikes_ = std::max(0.0, strikes_ - elapsed * limits_.strikes_forgiven_per_second);
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return Verdict::Accept;
  }
  const bool first_of_flood = strikes_ < 1;
  strikes_ += 1;
  if (strikes_ > limits_.strikes_before_close) return Verdict::Close;
  return first_of_flood ? Verdict::RefuseAndWarn : Verdict::Refuse;
}

}  // namespace vantrel_signaling
