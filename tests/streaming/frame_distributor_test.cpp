/*
 * Tests the frame distributor: each captured frame is encoded once through a scripted encoder and
 * its chunks go to every recipient. The harness drives `handle` to completion on a one-thread
 * runtime with a manual clock, so the one-second gates on quality changes and the encoder back-off
 * waits only pass when a test advances the clock. The shared quality state the distributor reads
 * and updates is kept by the harness and checked directly; the tests cover quality adaptation,
 * encoder failure back-off, periodic statistics and returning the capture buffer to a pool.
 */
#include <gtest/gtest.h>

#include <map>

#include "streaming/frame_distributor.hpp"
#include "test_recipients.hpp"
#include "streaming/wire_format.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace {

using namespace vantrel_host::streaming;
using namespace std::chrono_literals;
using vantrel_shared::types::Uuid;
using test_support::TestRecipients;

struct Harness {
  vantrel::async::Runtime runtime{1};
  std::shared_ptr<vantrel::async::ManualClock> clock = std::make_shared<vantrel::async::ManualClock>();
  std::shared_ptr<SharedQuality> quality = std::make_shared<SharedQuality>();
  std::vector<int> qualities_used;
  int fail_encodes = 0;
  std::size_t jpeg_size = 20000;
  std::vector<std::uint8_t> jpeg;
  std::unique_ptr<FrameDistributor> distributor;

  explicit Harness(FrameQualitySettings settings = {}) {
    // Starting at the configured quality with the last adjustment at construction time means the
    // first quality change can only come one clock second after the harness is built.
    quality->state.current_quality = settings.jpeg_quality;
    quality->state.last_adjustment = clock->now();
    distributor = std::make_unique<FrameDistributor>(
        settings, quality, clock,
        [this](std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, int q)
            -> vantrel::Result<std::span<const std::uint8_t>> {
          // Every encode is recorded, failed ones too, so a test can count encodes and see the
          // quality each one used.
          qualities_used.push_back(q);
          if (fail_encodes > 0) {
            --fail_encodes;
            return vantrel::Error("encoder broke");
          }
          // The output lives in a member, so the returned span stays valid after the lambda
          // returns; 20000 bytes comes out as three chunks in these tests.
          jpeg.assign(jpeg_size, 0x42);
          return std::span<const std::uint8_t>(jpeg);
        });
  }

  void frame(RecipientSource& recipients) {
    // A 4x4 image at four bytes per pixel from window 99; its pixel content plays no part in these
    // tests.
    CapturedFrame f{std::vector<std::uint8_t>(4 * 4 * 4), 99, 4, 4};
    runtime.block_on(distributor->handle(std::move(f), recipients));
  }
};

TEST(FrameDistributor, NoClientMeansNoEncodingAndNoSequence) {
  vantrel::log::ScopedCapture log("off");
  Harness h;
  TestRecipients none(0);
  h.frame(none);
  EXPECT_TRUE(h.qualities_used.empty());
  EXPECT_EQ(h.distributor->frame_sequence(), 0u);
}

TEST(FrameDistributor, EveryChunkToEveryClientAndAFailedSendEndsThatClientsFrame) {
  vantrel::log::ScopedCapture log("vantrel_host=debug");
  Harness h;
  TestRecipients three(3);
  // Failing from chunk 1 means this client takes chunk 0 and then fails, so it ends up with one
  // chunk while the others get all three.
  three.clients[1].fail_from_chunk = 1;
  h.frame(three);
  EXPECT_EQ(three.clients[0].received.size(), 3u);
  EXPECT_EQ(three.clients[1].received.size(), 1u);
  EXPECT_EQ(three.clients[2].received.size(), 3u);
  EXPECT_EQ(log.sink().count("Failed to send chunk to " + three.clients[1].id.to_string() + ": buffer full"), 1u);
  auto header = parse_frame_chunk_header(three.clients[2].received[2]);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->sequence, 0u);
  EXPECT_EQ(header->chunk_index, 2);
  EXPECT_EQ(header->window_id, 99u);
  EXPECT_EQ(h.distributor->frame_sequence(), 1u);
  // Counts are per client and frame.
  EXPECT_EQ(h.quality->state.consecutive_successes, 1u);
  EXPECT_EQ(h.quality->state.consecutive_failures, 0u);
}

TEST(FrameDistributor, QualityRisesAfterManySuccessesAndFallsAfterFailures) {
  vantrel::log::ScopedCapture log("off");
  Harness h;
  TestRecipients three(3);
  // Without a clock advance, the 102 successes stay within one second of the harness's
  // construction, so the quality cannot change yet.
  for (int i = 0; i < 34; ++i) h.frame(three);  // 102 successes, but less than a second passed
  EXPECT_EQ(h.quality->state.current_quality, 75);
  h.clock->advance(1s);
  h.frame(three);
  // One second on, the next successful frame raises the quality by 5, from 75 to 80.
  EXPECT_EQ(h.quality->state.current_quality, 80);
  EXPECT_EQ(h.qualities_used.back(), 75);  // the frame was encoded before the adjustment

  // Failing from chunk 0 makes every send fail, giving three failures per frame.
  for (auto& c : three.clients) c.fail_from_chunk = 0;
  h.frame(three);  // three failed sends, but within a second of the last adjustment
  EXPECT_EQ(h.quality->state.current_quality, 80);
  h.clock->advance(1s);
  h.frame(three);
  // Failures lower the quality by 10 per second; ten more failing seconds leave it at 30 and it
  // stops falling there.
  EXPECT_EQ(h.quality->state.current_quality, 70);
  for (int i = 0; i < 10; ++i) {
    h.clock->advance(1s);
    h.frame(three);
  }
  EXPECT_EQ(h.quality->state.current_quality, 30);
}

TEST(FrameDistributor, MinimumQualityIsAFloorEvenWithoutAdaptation) {
  vantrel::log::ScopedCapture log("off");
  // The settings here are 10 requested, 30 minimum, 90 maximum, no adaptation; the first encode
  // comes out at 30, so the minimum wins over a lower request.
  Harness h(FrameQualitySettings{10, 30, 90, false});
  TestRecipients one(1);
  h.frame(one);
  EXPECT_EQ(h.qualities_used, std::vector<int>{30});
  // A request above the given maximum of 90 still encodes at 95.
  Harness high(FrameQualitySettings{95, 30, 90, false});
  high.frame(one);
  EXPECT_EQ(high.qualities_used, std::vector<int>{95});
}

TEST(FrameDistributor, EncoderFailuresRaiseThePenaltyThenBackOff) {
  vantrel::log::ScopedCapture log("vantrel_host=debug");
  Harness h;
  TestRecipients one(1);
  h.fail_encodes = 100;
  for (int i = 0; i < 3; ++i) h.frame(one);
  EXPECT_EQ(h.distributor->quality_penalty(), 0);
  h.frame(one);  // the 4th failure in a row
  EXPECT_EQ(h.distributor->quality_penalty(), 15);
  EXPECT_TRUE(log.contains("WARN vantrel_host::streaming::manager: Reducing encoder quality by 15 due to repeated failures"));
  EXPECT_FALSE(h.distributor->health().backoff_until);
  // After the 5th failure the next encode still ran at 75 minus the penalty of 15, and only then
  // does the back-off start.
  h.frame(one);  // the 5th starts the back-off at 100 ms
  ASSERT_TRUE(h.distributor->health().backoff_until);
  EXPECT_EQ(*h.distributor->health().backoff_until - h.clock->now(), 100ms);
  EXPECT_TRUE(log.contains("Encoder failing repeatedly (5 failures), backing off for 100ms"));
  EXPECT_EQ(h.qualities_used.back(), 60);  // 75 - 15

  // Frames during the back-off are dropped unencoded.
  const auto encodes = h.qualities_used.size();
  h.frame(one);
  EXPECT_EQ(h.qualities_used.size(), encodes);

  // The waits double up to 5 s.
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 8; ++i) {
    // Jumping exactly to the end of each wait lets the next frame be encoded; it fails, and the
    // following wait is twice as long, capped at 5000 ms.
    h.clock->advance(*h.distributor->health().backoff_until - h.clock->now());
    h.frame(one);
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        *h.distributor->health().backoff_until - h.clock->now()));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms, 5000ms}));
  EXPECT_EQ(h.distributor->quality_penalty(), 15);  // raised once per failure run

  h.fail_encodes = 0;
  h.clock->advance(5s);
  h.frame(one);
  // 13 failures: five before the first back-off and eight after the waits.
  EXPECT_TRUE(log.contains("INFO vantrel_host::streaming::manager: Encoder recovered after 13 failures"));
  // Recovery lowers the penalty by 5 rather than clearing it.
  EXPECT_EQ(h.distributor->quality_penalty(), 10);
  EXPECT_FALSE(h.distributor->health().backoff_until);
  // Only the encode that worked was sent: its 20000 bytes make three chunks.
  EXPECT_EQ(one.clients[0].received.size(), 3u);
}

TEST(FrameDistributor, StatisticsEveryFiveSeconds) {
  vantrel::log::ScopedCapture log;
  Harness h;
  TestRecipients one(1);
  for (int i = 0; i < 10; ++i) {
    // Ten frames 500 ms apart take five seconds, so one statistics line comes out at 2 fps; 20000
    // bytes is about 19.5 KiB and is printed as 19 KB.
    h.clock->advance(500ms);
    h.frame(one);
  }
  EXPECT_EQ(log.sink().count("Streaming stats:"), 1u);
  EXPECT_TRUE(log.contains("INFO vantrel_host::streaming::manager: Streaming stats: 2 fps, frame size 4x4, jpeg size 19 KB (3 chunks) (quality: 75)"));
}

TEST(FrameDistributor, HandsEveryFramesBufferBackForTheNextCapture) {
  vantrel::log::ScopedCapture log("off");
  struct Case {
    const char* name;
    std::size_t clients;
    int fail_encodes;
    std::size_t chunks_each;  // what every client receives
  };
  for (const Case& c : {Case{"sent", 2, 0, 1}, Case{"no client", 0, 0, 0}, Case{"encode failed", 1, 1, 0}}) {
    auto buffers = std::make_shared<FrameBufferPool>();
    auto clock = std::make_shared<vantrel::async::ManualClock>();
    int fail_encodes = c.fail_encodes;
    std::vector<std::uint8_t> jpeg(100, 0x42);
    FrameDistributor distributor(
        FrameQualitySettings{}, std::make_shared<SharedQuality>(), clock,
        [&](std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, int) -> vantrel::Result<std::span<const std::uint8_t>> {
          // This counter is a copy for this case alone; it drops below zero after its failures,
          // which still counts as no failure.
          if (fail_encodes-- > 0) return vantrel::Error("encoder broke");
          return std::span<const std::uint8_t>(jpeg);
        },
        buffers);
    vantrel::async::Runtime runtime{1};
    TestRecipients recipients(c.clients);
    CapturedFrame frame{std::vector<std::uint8_t>(4 * 4 * 4), 99, 4, 4};
    // The address of the frame's pixel storage, taken before the move, lets the test show that the
    // pool got the same allocation back, not a copy.
    const std::uint8_t* storage = frame.data.data();
    runtime.block_on(distributor.handle(std::move(frame), recipients));
    // Whether the frame was sent, had no client or failed to encode, its buffer ends up as the
    // single spare in the pool.
    ASSERT_EQ(buffers->spares(), 1u) << c.name;
    EXPECT_EQ(buffers->take().data(), storage) << c.name;
    for (const auto& client : recipients.clients) EXPECT_EQ(client.received.size(), c.chunks_each) << c.name;
  }
}

}  // namespace
