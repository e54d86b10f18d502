// The reconnection back-off: a base that doubles up to 30 s, scaled by a jitter factor in
// [0.8, 1.2) taken from the wall clock's nanoseconds.
#pragma once

#include <chrono>

namespace vantrel_host::network {

inline constexpr std::chrono::nanoseconds kInitialBackoff = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(30);

// 0.8 + (n mod 400) / 1000, n being the nanoseconds within the current second of `now` since
// the Unix epoch; 0.8 when `now` is before the epoch.
double backoff_jitter_factor(std::chrono::system_clock::time_point now);

// base × the jitter factor of `now`, to the nanosecond.
std::chrono::nanoseconds reconnect_delay(std::chrono::nanoseconds base,
                                         std::chrono::system_clock::time_point now);

// min(2 × base, 30 s).
std::chrono::nanoseconds next_backoff_base(std::chrono::nanoseconds base);

}  // namespace vantrel_host::network
