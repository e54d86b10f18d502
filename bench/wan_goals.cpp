/*
 * Turns a run's Figures into pass/fail GoalChecks, each pairing a readable figure-against-bound
 * text with whether it was met. check_goals covers the JPEG mode and check_media_goals the
 * browser's media mode. Both pick their bounds from the link cell's rate and delay and from the
 * content, and return no goals for cells they have no bounds for. The small builders in the
 * anonymous namespace produce the text and the test together, and a missing optional figure fails
 * the goal that tests it.
 */
#include "wan_goals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

namespace vantrel_wan {
namespace {

// 50 blocks of 20 ms a second; the edges of the measured time may cut one off.
constexpr double kAudioBlocksPerSecond = 49;
// An arrival gap of up to three 20 ms blocks is allowed at the 99th percentile.
constexpr double kAudioGapP99Ms = 60;

// Rounds a millisecond figure to whole ms, or gives "none" when it is missing, so a goal's text
// shows the absence instead of a number.
std::string ms(const std::optional<double>& value) { return value ? fmt::format("{:.0f} ms", *value) : "none"; }

// Met only when the p95 delay exists and is within the bound, so a run without delay samples
// fails.
GoalCheck delay_goal(const Figures& f, double bound_ms) {
  return {fmt::format("frame delay p95 {} (<= {:.0f} ms)", ms(f.delay_p95_ms), bound_ms),
          f.delay_p95_ms && *f.delay_p95_ms <= bound_ms};
}

GoalCheck fps_goal(const Figures& f, double at_least) {
  return {fmt::format("{:.1f} fps (>= {:.0f})", f.fps, at_least), f.fps >= at_least};
}

// Every block, none missing, none late.
GoalCheck intact_audio_goal(const Figures& f) {
  // Passes only if all four hold: at least 49 blocks a second, no position gaps, no partial
  // blocks, and a p99 arrival gap that exists and is at most 60 ms. Partial blocks are tested
  // although the text does not show them.
  return {fmt::format("audio {:.1f} blocks/s, {} position gaps, arrival gap p99 {} (50/s, no gaps, <= {:.0f} ms)",
                      f.audio_blocks_per_second, f.audio_position_gaps, ms(f.audio_gap_p99_ms), kAudioGapP99Ms),
          f.audio_blocks_per_second >= kAudioBlocksPerSecond && f.audio_position_gaps == 0 &&
              f.audio_partial_blocks == 0 && f.audio_gap_p99_ms && *f.audio_gap_p99_ms <= kAudioGapP99Ms};
}

// Below the audio's own rate, blocks may be lost, but only whole and with a word in the log, and
// rather than let the audio fall behind.
GoalCheck whole_audio_drops_goal(const Figures& f, double delay_bound_ms) {
  // Gaps in the block positions count as lost audio, and a loss is accepted only when the host's
  // log mentions drops.
  const bool lost = f.audio_position_gaps > 0;
  // Also requires that some audio arrived at all (a rate above 0), so a run that lost the whole
  // stream fails even with no gaps.
  return {fmt::format("audio {:.1f} blocks/s, {} blocks missing, {} cut short, drops {}in the host's log, "
                      "delay moved {:.0f} ms (whole blocks only, drops reported, delay moved <= {:.0f} ms)",
                      f.audio_blocks_per_second, f.audio_missing_blocks, f.audio_partial_blocks,
                      f.host_reported_audio_drops ? "" : "not ", f.audio_delay_moved_ms, delay_bound_ms),
          f.audio_partial_blocks == 0 && f.audio_blocks_per_second > 0 && (!lost || f.host_reported_audio_drops) &&
              f.audio_delay_moved_ms <= delay_bound_ms};
}

// Equality with a 1e-6 tolerance, so rates and delays parsed from text such as "8" or "8.0" match
// the values in the bounds table.
bool at(double rate, double wanted) { return std::abs(rate - wanted) < 1e-6; }

GoalCheck glass_goal(const char* which, const std::optional<double>& figure, double bound_ms) {
  return {fmt::format("glass-to-glass {} {} (<= {:.0f} ms)", which, ms(figure), bound_ms), figure && *figure <= bound_ms};
}

// A missing concealed share shows as "unknown" and fails.
GoalCheck concealed_goal(const Figures& f) {
  const auto share = f.audio_concealed_percent;
  return {fmt::format("audio concealed {} (< 1 %)", share ? fmt::format("{:.2f} %", *share) : "unknown"),
          share && *share < 1};
}

// Every block from the first 2 s after the channel opened (where the client measured them).
std::optional<GoalCheck> audio_from_start_goal(const Figures& f) {
  // Gives no goal when the client did not measure the first seconds, unlike the other audio goals,
  // which fail on missing figures.
  if (!f.audio_first_blocks_per_second) return std::nullopt;
  return GoalCheck{fmt::format("audio over the first 2 s {:.1f} blocks/s (>= {:.0f})", *f.audio_first_blocks_per_second,
                               kAudioBlocksPerSecond),
                   *f.audio_first_blocks_per_second >= kAudioBlocksPerSecond};
}

void add_intact_audio(std::vector<GoalCheck>& goals, const Figures& f) {
  goals.push_back(intact_audio_goal(f));
  if (auto start = audio_from_start_goal(f)) goals.push_back(*start);
}

// A cell with any delay, jitter or loss is not clean; each is compared with 0 exactly.
bool clean(const LinkCell& cell) { return cell.delay_ms == 0 && cell.jitter_ms == 0 && cell.loss_percent == 0; }

// A cell of `rate` with `delay_ms` one way and at most 1 % loss.
bool round_trip_cell(const LinkCell& cell, double rate, double delay_ms) {
  // Jitter is not checked, so the 60+-5 ms cells of the full grid match a 60 ms delay, and both 0
  // % and 1 % loss match.
  return at(cell.megabits_per_second, rate) && at(cell.delay_ms, delay_ms) && cell.loss_percent <= 1;
}

// A missing median counts as 0 and fails; check_goals adds this goal only when the median exists.
GoalCheck quality_goal(const Figures& f, int at_least) {
  return {fmt::format("quality median {} (>= {})", f.quality_median.value_or(0), at_least),
          f.quality_median.value_or(0) >= at_least};
}

}  // namespace

// Still content is handled first, apart from the link. Without audio the goals bound the host's
// CPU and the bitrate of the idle window. With audio, the audio goals apply only when the link is
// unshaped or at least 4 Mbit/s, so a 2 Mbit/s cell with still content gets no audio goal.
std::vector<GoalCheck> check_goals(const LinkCell& cell, Content content, bool audio, const Figures& f) {
  const double rate = cell.megabits_per_second;
  if (content == Content::Still) {
    if (!audio) {  // what the window alone costs
      // A missing CPU figure becomes 1e9 cores, so the goal fails instead of passing.
      const double cores = f.host_cpu_cores.value_or(1e9);
      return {{fmt::format("host CPU {:.3f} core (<= 0.02)", cores), cores <= 0.02},
              {fmt::format("{:.1f} kbit/s per client (< 50)", f.kbps), f.kbps < 50}};
    }
    std::vector<GoalCheck> goals;
    if (rate == 0 || rate >= 4) add_intact_audio(goals, f);
    if (f.video_kbps) goals.push_back({fmt::format("video {:.1f} kbit/s (< 50)", *f.video_kbps), *f.video_kbps < 50});
    // The PSNR goal is added when either figure exists, so a client that sent video but produced
    // no PSNR fails with "unknown".
    if (f.still_psnr_db || f.video_kbps) {  // the aiortc client keeps the last frame
      goals.push_back({fmt::format("PSNR of the still window {} (>= 40 dB)",
                                   f.still_psnr_db ? fmt::format("{:.1f} dB", *f.still_psnr_db) : "unknown"),
                       f.still_psnr_db && *f.still_psnr_db >= 40});
    }
    return goals;
  }
  std::vector<GoalCheck> goals;
  // Clean cells get goals by rate: 30, 8 or 2 Mbit/s. The clean unshaped cell (rate 0) matches
  // none of these and gets no goals.
  if (clean(cell)) {
    if (at(rate, 30)) {
      goals.push_back(delay_goal(f, 120));
      // At 30 Mbit/s only the moving pattern gets a frame-rate goal; the other contents are
      // bounded by delay and audio alone.
      if (content == Content::Pattern) goals.push_back(fps_goal(f, 25));
      add_intact_audio(goals, f);
    } else if (at(rate, 8)) {
      goals = {delay_goal(f, 250), fps_goal(f, 10)};
      add_intact_audio(goals, f);
    } else if (at(rate, 2)) {
      // At 2 Mbit/s the audio may drop whole blocks instead of staying intact, and its delay may
      // move by up to 500 ms.
      goals = {delay_goal(f, 500), fps_goal(f, 3), whole_audio_drops_goal(f, 500)};
    }
    return goals;
  }
  // On links with delay or loss, only the moving pattern has goals.
  if (content != Content::Pattern) return goals;
  if (round_trip_cell(cell, 8, 20)) {
    // The delay bound adds the one-way delay to 150 ms, so a 20 ms one-way delay gives a bound of
    // 170 ms.
    goals = {delay_goal(f, 150 + cell.delay_ms), fps_goal(f, 10)};
    add_intact_audio(goals, f);
  } else if (at(rate, 30) && at(cell.delay_ms, 20)) {
    goals = {fps_goal(f, 25)};
    if (f.quality_median) goals.push_back(quality_goal(f, 75));  // read from the JPEG tables (aiortc)
    add_intact_audio(goals, f);
  } else if (round_trip_cell(cell, 2, 60)) {
    // The 2 Mbit/s, 60 ms cells bound the delay at 400 ms whatever the cell's loss.
    goals = {delay_goal(f, 400), whole_audio_drops_goal(f, 500)};
  }
  return goals;
}

// Every decoded picture is shown: shown within 5 % of decoded.
GoalCheck shown_goal(const Figures& f) {
  // A missing decoded rate becomes 0 and fails. For example, 30 fps decoded needs at least 28.5
  // fps shown.
  const double decoded = f.decoded_fps.value_or(0);
  return {fmt::format("{:.1f} fps shown of {:.1f} decoded (>= 95 %)", f.fps, decoded),
          decoded > 0 && f.fps >= 0.95 * decoded};
}

// A still window 1 s after its first picture is sharp in colour too: as decoded (the host's part)
// and as shown (the viewer's).
std::vector<GoalCheck> sharpness_goals(const Figures& f) {
  // A missing PSNR reads "unknown" and fails.
  auto db = [](std::optional<double> v) { return v ? fmt::format("{:.1f} dB", *v) : std::string("unknown"); };
  std::vector<GoalCheck> goals;
  // Two passes, one for decoded and one for shown pixels, give four goals in this order: decoded
  // RGB, decoded luma, shown RGB, shown luma.
  for (const auto& [what, rgb, luma] : {std::tuple{"decoded", f.decoded_rgb_psnr_db, f.decoded_luma_psnr_db},
                                        std::tuple{"shown", f.shown_rgb_psnr_db, f.shown_luma_psnr_db}}) {
    goals.push_back({fmt::format("{} PSNR RGB {} (>= 42)", what, db(rgb)), rgb && *rgb >= 42});
    goals.push_back({fmt::format("{} PSNR luma {} (>= 48)", what, db(luma)), luma && *luma >= 48});
  }
  return goals;
}

std::vector<GoalCheck> check_media_goals(const LinkCell& cell, Content content, bool audio, const Figures& f) {
  const double rate = cell.megabits_per_second;
  // The letters are judged by sharpness. They also get the concealed-audio goal, under the same
  // rate rule as still content.
  if (content == Content::Letters) {
    auto goals = sharpness_goals(f);
    if (audio && (rate == 0 || rate >= 4)) goals.push_back(concealed_goal(f));
    return goals;
  }
  if (content == Content::Still) {
    // Still content has no video goal here; only its audio is judged, and not at 2 Mbit/s.
    if (audio && (rate == 0 || rate >= 4)) return {concealed_goal(f)};
    return {};
  }
  // Only the moving pattern paints a clock, so only it gets glass-to-glass goals.
  const bool clock = content == Content::Pattern;
  std::vector<GoalCheck> goals;
  if (clean(cell)) {
    // On a clean 2 Mbit/s link, the concealed-audio goal applies to both moving contents.
    if (at(rate, 2)) {
      goals.push_back(fps_goal(f, 15));
      if (clock) goals.push_back(glass_goal("p95", f.glass_p95_ms, 250));
      goals.push_back(concealed_goal(f));
    } else if (at(rate, 8)) {
      goals.push_back(fps_goal(f, clock ? 28 : 15));  // the scrolling text: 15
      if (clock) goals.push_back(glass_goal("p95", f.glass_p95_ms, 150));
      goals.push_back(shown_goal(f));
    } else if (at(rate, 0) && clock) {
      goals.push_back(glass_goal("p50", f.glass_p50_ms, 35));
      goals.push_back(glass_goal("p95", f.glass_p95_ms, 60));
      goals.push_back(fps_goal(f, 28));
      goals.push_back(shown_goal(f));
    }
    return goals;
  }
  if (!clock) return goals;
  if (round_trip_cell(cell, 8, 20)) {
    // The glass bound is 120 ms plus the one-way delay, capped at 200 ms, which gives 140 ms for a
    // 20 ms delay.
    goals = {glass_goal("p95", f.glass_p95_ms, std::min(200.0, 120.0 + cell.delay_ms)), fps_goal(f, 25),
             shown_goal(f)};
  } else if (at(rate, 30) && at(cell.delay_ms, 20)) {
    goals = {fps_goal(f, 28)};
  } else if (round_trip_cell(cell, 2, 60)) {
    goals = {fps_goal(f, 15), glass_goal("p95", f.glass_p95_ms, 300)};
  }
  return goals;
}

// Printed with an explicit sign ({:+.3f}), since the difference between two measurements may be
// negative.
GoalCheck media_client_cpu_goal(double added_cores) {
  return {fmt::format("host CPU per added media client at 1280x800, 30 fps {:+.3f} core (<= 0.15)", added_cores),
          added_cores <= 0.15};
}

}  // namespace vantrel_wan
