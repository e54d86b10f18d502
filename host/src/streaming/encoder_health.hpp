// How the frame encoder is doing: after five failed encodes in a row, frames are dropped
// unencoded for a back-off that doubles from 100 ms to at most 5 s; a success resets it.
#pragma once

#include <cstdint>
#include <optional>

#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

struct EncoderHealth {
  using Clock = vantrel::async::Clock;

  std::uint32_t consecutive_failures = 0;
  std::optional<Clock::time_point> backoff_until;
  Clock::duration current_backoff = std::chrono::milliseconds(100);
  bool quality_reduced = false;

  bool backing_off(Clock::time_point now) const { return backoff_until && now < *backoff_until; }
  void record_failure(Clock::time_point now);
  // `quality_penalty` gives back 5 points per successful encode.
  void record_success(std::int32_t& quality_penalty);
};

}  // namespace vantrel_host::streaming
