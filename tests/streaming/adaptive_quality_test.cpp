#include <gtest/gtest.h>

#include "streaming/adaptive_quality.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using namespace vantrel_host::streaming;
using namespace std::chrono_literals;
using Clock = vantrel::async::Clock;

TEST(AdaptiveQuality, AdjustmentTable) {
  struct Case {
    int quality;
    std::uint32_t failures;
    std::uint32_t successes;
    Clock::duration since_last;
    int expected;
    bool timestamp_moves;
  };
  const std::vector<Case> cases = {
      {75, 3, 0, 1s, 65, true},     // more than two failures: down 10
      {75, 2, 0, 5s, 75, false},    // two are not enough
      {35, 3, 0, 1s, 30, true},     // never below the minimum
      {30, 5, 0, 1s, 30, false},    // at the floor: only the count resets
      {95, 3, 0, 1s, 85, true},     // above the maximum, a reduction still subtracts 10
      {10, 3, 0, 1s, 30, true},     // below the minimum the formula lifts it to the floor
      {75, 0, 101, 1s, 80, true},   // more than a hundred successes: up 5
      {75, 0, 100, 1s, 75, false},  // a hundred are not enough
      {88, 0, 101, 1s, 90, true},   // never above the maximum
      {95, 0, 101, 1s, 90, true},   // from above the maximum a rise gives the maximum
      {90, 0, 101, 1s, 90, false},
      {75, 3, 0, 999ms, 75, false}, // at most one adjustment a second
      {75, 0, 500, 999ms, 75, false},
  };
  vantrel::log::ScopedCapture log("off");
  for (const auto& c : cases) {
    const Clock::time_point start{1h};
    AdaptiveQualityState state{start, c.successes, c.failures, static_cast<std::uint8_t>(c.quality)};
    state.maybe_adjust(start + c.since_last, 30, 90);
    EXPECT_EQ(state.current_quality, c.expected) << c.quality << " f=" << c.failures << " s=" << c.successes;
    EXPECT_EQ(state.last_adjustment != start, c.timestamp_moves) << c.quality;
  }
}

TEST(AdaptiveQuality, CountsResetAsSpecified) {
  vantrel::log::ScopedCapture log;
  const Clock::time_point start{1h};
  AdaptiveQualityState state{start, 0, 0, 90};
  for (int i = 0; i < 101; ++i) state.record_send(false);
  state.maybe_adjust(start + 2s, 30, 90);
  EXPECT_EQ(state.consecutive_successes, 0u);  // reset even though 90 is the ceiling
  state.record_send(true);
  EXPECT_EQ(state.consecutive_successes, 0u);
  state.record_send(true);
  state.record_send(true);
  state.maybe_adjust(start + 3s, 30, 90);
  EXPECT_EQ(state.current_quality, 80);
  EXPECT_EQ(state.consecutive_failures, 0u);
  EXPECT_TRUE(log.contains("INFO vantrel_host::streaming::manager: Reducing quality: 90 -> 80 (network congestion)"));
  state.consecutive_successes = 101;
  state.maybe_adjust(start + 4s, 30, 90);
  EXPECT_TRUE(log.contains("DEBUG vantrel_host::streaming::manager: Increasing quality: 80 -> 85"));
}

}  // namespace
