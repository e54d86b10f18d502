/*
 * Decides, message by message, whether a connection stays within its message and byte rates. It
 * uses two token buckets and a strike count that decays with time. check first forgives strikes
 * for the time since the previous call, then tries both buckets. Each refusal adds a strike, and
 * only a refusal made while strikes were below one asks for a warning.
 */
#include "flood_guard.hpp"

#include <algorithm>

namespace vantrel_signaling {

FloodGuard::FloodGuard(FloodLimits limits, Clock::time_point now)
    : limits_(limits),
      messages_(limits.messages_per_second, limits.burst, now),
      bytes_(limits.bytes_per_second, limits.byte_burst, now),
      last_check_(now) {}

void FloodGuard::set_limits(const FloodLimits& limits, Clock::time_point now) {
  limits_ = limits;
  messages_.set(limits.messages_per_second, limits.burst, now);
  bytes_.set(limits.bytes_per_second, limits.byte_burst, now);
}

FloodGuard::Verdict FloodGuard::check(Clock::time_point now, std::size_t bytes, std::size_t messages) {
  // The elapsed time is clamped at zero and last_check_ only moves forward, so an out-of-order
  // earlier `now` forgives nothing. With 10 forgiven per second, 0.35 s between checks removes 3.5
  // strikes.
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_check_).count());
  last_check_ = std::max(last_check_, now);
  strikes_ = std::max(0.0, strikes_ - elapsed * limits_.strikes_forgiven_per_second);
  // A message is taken only when both buckets hold enough, so a refused one costs nothing.
  const auto count = static_cast<double>(messages);
  if (messages_.take(count, now)) {
    if (bytes_.take(static_cast<double>(bytes), now)) return Verdict::Accept;
    messages_.give_back(count);
  }
  const bool first_of_flood = strikes_ < 1;
  strikes_ += 1;
  // With the default 100, the 101st refusal made with no time between checks pushes strikes to 101
  // and closes.
  if (strikes_ > limits_.strikes_before_close) return Verdict::Close;
  return first_of_flood ? Verdict::RefuseAndWarn : Verdict::Refuse;
}

}  // namespace vantrel_signaling
