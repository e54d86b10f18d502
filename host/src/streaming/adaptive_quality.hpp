// The JPEG quality that follows the clients' network conditions: per client and frame, a failed
// send counts against it and a successful one for it; at most once a second the quality moves
// down by 10 after more than two failures in a row, or up by 5 after more than a hundred
// successes in a row, within [min, max].
#pragma once

#include <cstdint>

#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

struct AdaptiveQualityState {
  vantrel::async::Clock::time_point last_adjustment;
  std::uint32_t consecutive_successes = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint8_t current_quality = 75;

  void record_send(bool failed);
  void maybe_adjust(vantrel::async::Clock::time_point now, std::uint8_t min_quality,
                    std::uint8_t max_quality);
};

}  // namespace vantrel_host::streaming
