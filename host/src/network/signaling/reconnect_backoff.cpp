/*
 * Computes reconnect delays. The jitter factor comes from the sub-second nanoseconds of the wall
 * clock, the delay is base times factor rounded to the nanosecond, and the base doubles up to
 * `kMaxBackoff`.
 */
#include "network/signaling/reconnect_backoff.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel_host::network {

double backoff_jitter_factor(std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) return 0.8;
  const long long subsecond_nanos = since_epoch % 1'000'000'000;
  // For example, 123456789 ns into a second gives 123456789 mod 400 = 389, so the factor is 1.189.
  return 0.8 + static_cast<double>(subsecond_nanos % 400) / 1000.0;
}

std::chrono::nanoseconds reconnect_delay(std::chrono::nanoseconds base,
                                         std::chrono::system_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(base).count() * backoff_jitter_factor(now);
  // A base of 1 s with factor 1.189 gives 1189000000 ns.
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

std::chrono::nanoseconds next_backoff_base(std::chrono::nanoseconds base) {
  return std::min<std::chrono::nanoseconds>(base * 2, kMaxBackoff);
}

}  // namespace vantrel_host::network
