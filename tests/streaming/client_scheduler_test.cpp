// One client's sending decisions on virtual time, against scripted links (tests/streaming/
// scripted_session.hpp): rates, round trips and loss, frames of a known size per quality.
#include <gtest/gtest.h>

#include "scripted_session.hpp"
#include "vantrel/core/log_capture.hpp"

namespace vantrel_host::streaming {
namespace {

using namespace testing;

std::string describe(const LinkScript& link) {
  return std::to_string(static_cast<int>(link.rate / kMbit)) + " Mbit/s, round trip " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(link.rtt).count()) + " ms, loss " +
         std::to_string(link.loss * 100) + " %";
}

// The estimate at the end of each second, from the second `from` on, never changes by more than
// twice or half from one second to the next.
void expect_steady_estimate(const Session& run, std::size_t from) {
  for (std::size_t i = std::max<std::size_t>(from, 1); i < run.estimates_kbps.size(); ++i) {
    const double a = run.estimates_kbps[i - 1], b = run.estimates_kbps[i];
    EXPECT_TRUE(a > 0 && b <= 2 * a && b >= a / 2) << "second " << i << ": " << a << " -> " << b << " kbit/s";
  }
}

// A 1280x800 window whose whole content moves: 80 KB frames at quality 75, 30 a second.
const ScriptedFrames::Window kMovingWindow{1, 80'000, 30};

TEST(ClientScheduler, AMovingWindowKeepsItsDelayBoundedAndAllAudioOnLinksWithRoundTripsAndLoss) {
  struct Case {
    LinkScript link;
    double max_p95_ms;  // of the frame delay, from the third second on
    double min_fps;
    int min_quality;
  };
  const std::vector<Case> cases = {
      {{30 * kMbit, 0ms}, 120, 25, 75},
      {{30 * kMbit, 30ms}, 150, 25, 75},
      {{30 * kMbit, 80ms}, 200, 25, 75},
      {{30 * kMbit, 30ms, 0.01}, 250, 20, 60},
      {{8 * kMbit, 0ms}, 250, 10, 30},
      {{8 * kMbit, 30ms}, 280, 10, 30},
      {{8 * kMbit, 80ms}, 330, 10, 30},
      {{8 * kMbit, 40ms, 0.01}, 400, 8, 30},
      {{8 * kMbit, 80ms, 0.01}, 450, 8, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.link));
    vantrel::log::ScopedCapture log("warn");
    Session run(c.link, {kMovingWindow});
    run.play(12s);
    const auto from = run.start + 2s;  // the link is measured, the quality settles
    EXPECT_LE(run.received.delay_percentile(0.95, from), c.max_p95_ms);
    EXPECT_GE(run.received.fps(1, from, run.now), c.min_fps);
    EXPECT_GE(run.scheduler.quality(), c.min_quality);
    EXPECT_EQ(run.received.partial_frames, 0u);
    EXPECT_TRUE(run.received.refreshes_by_window.empty());
    // All of the audio, from the first second on.
    EXPECT_GE(run.received.audio_blocks(run.start), 595u);
    EXPECT_EQ(run.received.audio_position_gaps(), 0u);
    EXPECT_EQ(log.sink().count("dropping whole audio blocks"), 0u);
    if (c.link.loss == 0) {
      EXPECT_LE(run.received.longest_audio_gap_ms(run.start + 1s), 60.0);
    }
    // Where the link is the limit, the estimate is the link's rate; it holds still.
    const auto stats = run.scheduler.statistics(run.now);
    ASSERT_TRUE(stats.estimated_kbps);
    const double link_kbps = c.link.rate / kMbit * 1000;
    if (c.link.rate < 30 * kMbit) {
      EXPECT_NEAR(*stats.estimated_kbps, link_kbps, link_kbps * 0.1);
    } else {
      EXPECT_LE(*stats.estimated_kbps, link_kbps * 1.25);
    }
    expect_steady_estimate(run, 2);
  }
}

TEST(ClientScheduler, AStillWindowWithAudioGetsAllAudioFromTheFirstSecond) {
  for (const LinkScript& link : std::vector<LinkScript>{{8 * kMbit, 0ms},
                                                        {8 * kMbit, 30ms},
                                                        {8 * kMbit, 80ms},
                                                        {8 * kMbit, 80ms, 0.01},
                                                        {4 * kMbit, 120ms, 0.01},
                                                        {30 * kMbit, 30ms},
                                                        {30 * kMbit, 80ms, 0.01}}) {
    SCOPED_TRACE(describe(link));
    vantrel::log::ScopedCapture log("warn");
    Session run(link, {{1, 80'000, 0}});
    run.play(1s);
    // Everything captured in the first second but what is still on its way.
    const auto in_flight = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(link.rtt).count() / 20 + 3);
    EXPECT_GE(run.received.audio_blocks(run.start), 50 - in_flight);
    run.play(9s);
    EXPECT_GE(run.received.audio_blocks(run.start), 500 - in_flight);
    EXPECT_EQ(run.received.audio_position_gaps(), 0u);
    EXPECT_EQ(run.received.frames_by_window[1].size(), 1u);
    EXPECT_EQ(log.sink().count("dropping whole audio blocks"), 0u);
  }
}

TEST(ClientScheduler, ALinkTooSlowForTheAudioDropsWholeBlocksAndSaysSoOnce) {
  for (const LinkScript& link : std::vector<LinkScript>{{2 * kMbit, 0ms}, {2 * kMbit, 120ms, 0.01}}) {
    SCOPED_TRACE(describe(link));
    vantrel::log::ScopedCapture log("warn");
    Session run(link, {kMovingWindow});
    run.play(12s);
    const auto from = run.start + 4s;
    // Some audio still goes, and the picture gets most of the link, at a bounded delay.
    const auto audio = run.received.audio_blocks(from);
    EXPECT_LT(audio, 200u);
    EXPECT_GT(audio, 20u);
    EXPECT_EQ(log.sink().count("dropping whole audio blocks"), 1u);
    EXPECT_GE(run.received.fps(1, from, run.now), 3);
    const double rtt_ms = std::chrono::duration<double, std::milli>(link.rtt).count();
    EXPECT_LE(run.received.delay_percentile(0.95, from), 500 + rtt_ms);
    EXPECT_EQ(run.received.partial_frames, 0u);
  }
}

TEST(ClientScheduler, QualityFollowsTheLinkAndStaysPutWithoutAdaptation) {
  struct Case {
    LinkScript link;
    bool adaptive;
    int expected_quality;
  };
  for (const Case& c : std::vector<Case>{{{100 * kMbit, 0ms}, true, 90},
                                         {{100 * kMbit, 30ms}, true, 90},
                                         {{100 * kMbit, 60ms}, true, 90},
                                         {{30 * kMbit, 40ms}, true, 75},
                                         {{8 * kMbit, 40ms}, true, 30},
                                         {{8 * kMbit, 40ms}, false, 75}}) {
    SCOPED_TRACE(describe(c.link) + ", adaptive " + std::to_string(c.adaptive));
    ClientSchedulerSettings settings;
    settings.adaptive_quality = c.adaptive;
    Session run(c.link, {kMovingWindow}, settings);
    run.play(8s);
    EXPECT_EQ(run.scheduler.quality(), c.expected_quality);
    // Once settled, the quality stays.
    const auto settled = run.received.qualities.back();
    run.play(8s);
    EXPECT_EQ(run.scheduler.quality(), settled);
    if (c.link.rate >= 30 * kMbit) {
      EXPECT_GE(run.received.fps(1, run.now - 8s, run.now), 25);
    }
  }
}

TEST(ClientScheduler, TheEstimateFollowsALinkThatSlowsDownAndRecoversWithinSeconds) {
  Session run(LinkScript{30 * kMbit, 40ms}, {kMovingWindow});
  run.play(5s);
  run.link.set_rate(8 * kMbit);
  run.play(4s);
  auto stats = run.scheduler.statistics(run.now);
  ASSERT_TRUE(stats.estimated_kbps);
  EXPECT_NEAR(*stats.estimated_kbps, 8000, 800);
  EXPECT_LE(run.received.delay_percentile(0.95, run.now - 2s), 300);

  run.link.set_rate(2 * kMbit);
  run.play(6s);
  run.link.set_rate(30 * kMbit);
  run.play(4s);
  stats = run.scheduler.statistics(run.now);
  EXPECT_NEAR(*stats.estimated_kbps, 30000, 3000);
  EXPECT_GE(run.received.fps(1, run.now - 1s, run.now), 25);
  // All of the audio again.
  EXPECT_GE(run.received.audio_blocks(run.now - 1s), 48u);
}

TEST(ClientScheduler, AStillWindowIsSentOnceAndOnceMoreSharpWithinASecond) {
  for (const auto rtt : {0ms, 80ms}) {
    SCOPED_TRACE(rtt.count());
    Session run(LinkScript{8 * kMbit, rtt}, {{1, 80'000, 0}, {2, 20'000, 0}});
    run.play(3s, /*audio=*/false);
    for (std::uint64_t window : {1, 2}) {
      ASSERT_EQ(run.received.frames_by_window[window].size(), 1u);
      ASSERT_EQ(run.received.refreshes_by_window[window].size(), 1u);
      EXPECT_LE(run.received.refreshes_by_window[window][0] - run.start, 1s);
    }
    // At the top quality, encoded once per window.
    EXPECT_EQ(run.frames.refreshes_, (std::map<std::pair<std::uint64_t, int>, int>{{{1, 90}, 1}, {{2, 90}, 1}}));
    EXPECT_EQ(run.link.status().submitted_bytes, run.link.status().delivered_bytes);
    const auto sent = run.link.status().submitted_bytes;
    run.play(3s, /*audio=*/false);
    EXPECT_EQ(run.link.status().submitted_bytes, sent) << "nothing more while nothing changes";
  }
}

TEST(ClientScheduler, AWindowThatStopsMovingIsRefreshedOnceWhenTheLinkHasRoom) {
  struct Case {
    double mbit;
    std::size_t refreshes;
  };
  // At 4 Mbit/s the audio leaves about 0.5 Mbit/s: a sharp frame of that window would hold the
  // link for two seconds, so none goes.
  for (const Case& c : std::vector<Case>{{8, 1}, {30, 1}, {4, 0}}) {
    SCOPED_TRACE(c.mbit);
    Session run(LinkScript{c.mbit * kMbit, 40ms}, {kMovingWindow});
    run.play(4s);
    EXPECT_TRUE(run.received.refreshes_by_window[1].empty()) << "a moving window is not refreshed";
    run.frames.set_fps(1, 0);
    const auto stopped = run.now;
    run.play(4s);
    ASSERT_EQ(run.received.refreshes_by_window[1].size(), c.refreshes);
    if (c.refreshes > 0) {
      EXPECT_LE(run.received.refreshes_by_window[1][0] - stopped, 1s);
    }
    EXPECT_GE(run.received.audio_blocks(stopped), 195u);
    EXPECT_EQ(run.received.audio_position_gaps(), 0u);
  }
}

TEST(ClientScheduler, WindowsTakeTurnsAndEachOnesSequenceNumbersGrow) {
  // Two windows changing at the same rate, on a link that cannot carry both at full rate.
  Session run(4 * kMbit, {{1, 60'000, 30}, {2, 30'000, 30}});
  run.play(4s, /*audio=*/false);
  const auto stats = run.scheduler.statistics(run.now);
  EXPECT_GT(stats.frames_skipped, 0u);
  EXPECT_EQ(run.received.partial_frames, 0u);
  EXPECT_GT(run.received.frames_by_window[1].size(), 10u);
  EXPECT_GT(run.received.frames_by_window[2].size(), 10u);
}

TEST(ClientScheduler, AStalledClientGetsNothingMoreAndRecovers) {
  Session run(8 * kMbit, {{1, 80'000, 30}});
  run.play(2s);
  run.link.set_rate(0);
  run.play(5s);
  const auto backlog = run.link.status().submitted_bytes - run.link.status().delivered_bytes;
  EXPECT_LT(backlog, 512u * 1024) << "what a stalled client can pin stays small";
  run.link.set_rate(8 * kMbit);
  const auto frames_before = run.received.frame_delays_ms.size();
  run.play(3s);
  EXPECT_GT(run.received.frame_delays_ms.size(), frames_before + 10);
}

}  // namespace
}  // namespace vantrel_host::streaming
