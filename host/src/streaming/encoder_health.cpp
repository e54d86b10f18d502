/*
 * Tracks runs of encode failures: from the fifth failure in a row a back-off deadline is set, and
 * a success clears it and eases the quality penalty.
 */
#include "streaming/encoder_health.hpp"

#include <algorithm>

#include "streaming/log.hpp"

namespace vantrel_host::streaming {

void EncoderHealth::record_failure(Clock::time_point now) {
  ++consecutive_failures;
  // The first four failures in a row are only counted.
  if (consecutive_failures < 5) return;
  const Clock::duration applied = current_backoff;
  backoff_until = now + applied;
  // The back-offs applied go 100, 200, 400 and 800 ms, then 1.6 and 3.2 s, then 5 s for every
  // later failure.
  current_backoff = std::min<Clock::duration>(current_backoff * 2, std::chrono::seconds(5));
  kLog.warn("Encoder failing repeatedly ({} failures), backing off for {}", consecutive_failures,
            vantrel::log::human_duration(applied));
}

void EncoderHealth::record_success(std::int32_t& quality_penalty) {
  consecutive_failures = 0;
  backoff_until.reset();
  current_backoff = std::chrono::milliseconds(100);
  quality_reduced = false;
  quality_penalty = std::max(quality_penalty - 5, 0);
}

}  // namespace vantrel_host::streaming
