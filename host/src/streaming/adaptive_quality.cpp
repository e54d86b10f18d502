/*
 * Each send outcome extends one streak and zeroes the other in record_send, and maybe_adjust turns
 * a long enough streak into one quality step, so callers record every send and then call
 * maybe_adjust with the current time.
 */
#include "streaming/adaptive_quality.hpp"

#include <algorithm>

#include "streaming/log.hpp"

namespace vantrel_host::streaming {

void AdaptiveQualityState::record_send(bool failed) {
  if (failed) {
    ++consecutive_failures;
    consecutive_successes = 0;
  } else {
    ++consecutive_successes;
    consecutive_failures = 0;
  }
}

void AdaptiveQualityState::maybe_adjust(vantrel::async::Clock::time_point now,
                                        std::uint8_t min_quality, std::uint8_t max_quality) {
  // The one-second spacing counts from the last real change, so a streak that only hits a bound
  // does not restart it.
  if (now - last_adjustment < std::chrono::seconds(1)) return;
  if (consecutive_failures > 2) {
    // Computed in int so that, say, 5 - 10 gives -5 and clamps to min_quality instead of wrapping
    // as uint8_t; 75 with min 30 gives 65.
    const int lowered = std::max(static_cast<int>(current_quality) - 10, static_cast<int>(min_quality));
    if (lowered == current_quality) {
      consecutive_failures = 0;
      return;
    }
    kLog.info("Reducing quality: {} -> {} (network congestion)", current_quality, lowered);
    current_quality = static_cast<std::uint8_t>(lowered);
    last_adjustment = now;
    consecutive_failures = 0;
  } else if (consecutive_successes > 100) {
    const int raised = std::min(static_cast<int>(current_quality) + 5, static_cast<int>(max_quality));
    if (raised != current_quality) {
      kLog.debug("Increasing quality: {} -> {}", current_quality, raised);
      current_quality = static_cast<std::uint8_t>(raised);
      last_adjustment = now;
    }
    // Reset even at max_quality, so another 101 successes are needed before the next try.
    consecutive_successes = 0;
  }
}

}  // namespace vantrel_host::streaming
