/*
 * Tests the frame store, which keeps the newest frame of each captured window and hands out
 * encoded, chunked forms of it on request. Each encode is cached per frame and quality, so every
 * client asking for the same frame and quality gets the same messages; a full-colour refresh is
 * cached once under a newer sequence number. The harness captures windows 99 and 7 and joins an
 * audience before any publish; the store tracks encoder failures with a penalty and back-off, logs
 * statistics on a manual clock, and returns replaced capture buffers to a pool.
 */
#include <gtest/gtest.h>

#include <map>

#include "streaming/frame_store.hpp"
#include "streaming/wire_format.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using namespace vantrel_host::streaming;
using namespace std::chrono_literals;

struct Harness {
  std::shared_ptr<vantrel::async::ManualClock> clock = std::make_shared<vantrel::async::ManualClock>();
  std::shared_ptr<FrameBufferPool> buffers = std::make_shared<FrameBufferPool>();
  std::vector<int> qualities_used;
  std::vector<bool> full_chroma_used;
  int fail_encodes = 0;
  std::size_t jpeg_size = 20000;
  std::vector<std::uint8_t> jpeg;
  std::shared_ptr<FrameStore> store;

  explicit Harness(FrameQualitySettings settings = {}) {
    store = std::make_shared<FrameStore>(
        settings, clock,
        [this](std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, int q, bool full_chroma)
            -> vantrel::Result<std::span<const std::uint8_t>> {
          qualities_used.push_back(q);
          // Refreshes are the encodes asked for with full colour detail; ordinary quality tiers
          // are not.
          full_chroma_used.push_back(full_chroma);
          if (fail_encodes > 0) {
            --fail_encodes;
            return vantrel::Error("encoder broke");
          }
          jpeg.assign(jpeg_size, 0x42);
          return std::span<const std::uint8_t>(jpeg);
        },
        buffers);
    // Frames of windows outside this set are ignored, and with no audience the store holds
    // nothing, so both are set up before any test publishes.
    store->set_windows({99, 7});
    store->audience_joined();
  }

  FrameInfo publish(std::uint64_t window = 99, std::uint8_t fill = 0) {
    // The fill byte sets the pixel content so that `same_as_held` can be checked, and 1234 is the
    // capture time that should show up in the chunk headers.
    store->publish(CapturedFrame{std::vector<std::uint8_t>(4 * 4 * 4, fill), window, 4, 4, 1234});
    // Finding the frame again in `latest_frames` gives the ordinal and version the store assigned
    // to it.
    for (const auto& f : store->latest_frames()) {
      if (f.window_id == window) return f;
    }
    ADD_FAILURE() << "not published";
    return {};
  }
};

TEST(FrameStore, KeepsTheNewestFrameOfEachCapturedWindowOldestFirst) {
  Harness h;
  const FrameInfo first = h.publish(99);
  const FrameInfo other = h.publish(7);
  const FrameInfo newer = h.publish(99);
  h.store->publish(CapturedFrame{std::vector<std::uint8_t>(64), 12345, 4, 4});  // not captured: ignored
  EXPECT_EQ(h.store->latest_frames(), (std::vector<FrameInfo>{other, newer}));
  // Window 7 was published between them, yet the ordinal rises by only one, so ordinals are
  // counted per window.
  EXPECT_EQ(newer.ordinal, first.ordinal + 1);
  EXPECT_FALSE(h.store->encoded(first, 75)) << "a replaced frame is not encoded any more";

  h.store->set_windows({7});
  EXPECT_EQ(h.store->latest_frames(), std::vector<FrameInfo>{other});
  EXPECT_FALSE(h.store->holds_frame(99));
  // When the last watcher leaves, the frames are let go: a later client gets fresh captures.
  h.store->audience_left();
  EXPECT_FALSE(h.store->has_audience());
  EXPECT_TRUE(h.store->latest_frames().empty());
}

TEST(FrameStore, EncodesOncePerQualityAndStampsTheCaptureTime) {
  Harness h;
  const FrameInfo frame = h.publish();
  auto a = h.store->encoded(frame, 75);
  auto b = h.store->encoded(frame, 75);
  auto c = h.store->encoded(frame, 45);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(h.qualities_used, (std::vector<int>{75, 45}));
  EXPECT_EQ(a->chunks, b->chunks) << "the same messages are shared";
  ASSERT_EQ(a->chunks.size(), 3u);
  auto header = parse_frame_chunk_header(*a->chunks[2]);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->sequence, 0u);
  EXPECT_EQ(header->chunk_index, 2);
  EXPECT_EQ(header->window_id, 99u);
  EXPECT_EQ(header->timestamp_ms, 1234u);
  // Each of the three chunks carries its own header on top of the 20000 JPEG bytes.
  EXPECT_EQ(a->bytes, 20000u + 3 * kFrameChunkHeaderSize);
  // Sizes are learnt per quality and carried over to the others.
  EXPECT_EQ(h.store->expected_bytes(99, 75), static_cast<double>(a->bytes));
  // Quality 90 was never encoded; its expected size comes from the size learnt at 75 and is
  // larger.
  EXPECT_GT(h.store->expected_bytes(99, 90), h.store->expected_bytes(99, 75));
  EXPECT_EQ(h.publish().version, frame.version + 1);
  // The next frame of window 99 gets sequence 1, after sequence 0 used by the frame before it.
  EXPECT_EQ(h.store->encoded(h.store->latest_frames().back(), 75)->sequence, 1u);
}

TEST(FrameStore, ARefreshIsEncodedOnceInFullColourUnderANewerSequenceNumber) {
  Harness h;
  h.clock->advance(3s);
  const FrameInfo frame = h.publish();
  EXPECT_EQ(frame.published_at, h.clock->now());
  auto tier = h.store->encoded(frame, 30);
  auto sharp = h.store->refreshed(frame, 90);
  auto again = h.store->refreshed(frame, 90);
  ASSERT_TRUE(tier && sharp && again);
  EXPECT_EQ(h.qualities_used, (std::vector<int>{30, 90}));
  // Only the refresh asked for full colour detail.
  EXPECT_EQ(h.full_chroma_used, (std::vector<bool>{false, true}));
  EXPECT_EQ(sharp->chunks, again->chunks) << "one refresh, shared by every client";
  EXPECT_GT(sharp->sequence, tier->sequence);
  EXPECT_EQ(parse_frame_chunk_header(*sharp->chunks[0])->timestamp_ms, 1234u) << "it shows the same capture";
  // Making the refresh leaves the tier already encoded for this frame under its old sequence
  // number.
  EXPECT_EQ(h.store->encoded(frame, 30)->sequence, tier->sequence);
  // The next frame is newer than the refresh; the old frame is not refreshed any more.
  const FrameInfo next = h.publish();
  EXPECT_GT(h.store->encoded(next, 30)->sequence, sharp->sequence);
  // Once a newer frame has replaced it, asking for a refresh of the old frame gives nothing.
  EXPECT_FALSE(h.store->refreshed(frame, 90));
}

TEST(FrameStore, MinimumQualityIsAFloor) {
  vantrel::log::ScopedCapture log("off");
  Harness h(FrameQualitySettings{10, 30, 90, false});
  ASSERT_TRUE(h.store->encoded(h.publish(), 10));
  // A request below the minimum of 30 is encoded at 30.
  EXPECT_EQ(h.qualities_used, std::vector<int>{30});
}

TEST(FrameStore, EncoderFailuresRaiseThePenaltyThenBackOff) {
  vantrel::log::ScopedCapture log("vantrel_host=debug");
  Harness h;
  h.fail_encodes = 100;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.store->encoded(h.publish(), 75));
  EXPECT_EQ(h.store->quality_penalty(), 0);
  EXPECT_FALSE(h.store->encoded(h.publish(), 75));  // the 4th failure in a row
  EXPECT_EQ(h.store->quality_penalty(), 15);
  EXPECT_TRUE(log.contains("WARN vantrel_host::streaming::manager: Reducing encoder quality by 15 due to repeated failures"));
  EXPECT_FALSE(h.store->encoded(h.publish(), 75));  // the 5th starts the back-off at 100 ms
  EXPECT_TRUE(log.contains("Encoder failing repeatedly (5 failures), backing off for 100ms"));
  EXPECT_EQ(h.qualities_used.back(), 60);  // 75 - 15

  // Frames asked for during the back-off are not encoded.
  const auto encodes = h.qualities_used.size();
  EXPECT_FALSE(h.store->encoded(h.publish(), 75));
  EXPECT_EQ(h.qualities_used.size(), encodes);
  h.clock->advance(100ms);
  // The back-off has ended, so this frame is encoded; it fails and the next wait doubles to 200
  // ms.
  EXPECT_FALSE(h.store->encoded(h.publish(), 75));
  EXPECT_TRUE(log.contains("backing off for 200ms"));

  h.fail_encodes = 0;
  h.clock->advance(5s);
  ASSERT_TRUE(h.store->encoded(h.publish(), 75));
  // Six failures: five before the back-off and one after it; the frame asked for during the
  // back-off was never encoded and is not counted.
  EXPECT_TRUE(log.contains("INFO vantrel_host::streaming::manager: Encoder recovered after 6 failures"));
  EXPECT_EQ(h.store->quality_penalty(), 10);
}

TEST(FrameStore, StatisticsEveryFiveSeconds) {
  vantrel::log::ScopedCapture log;
  Harness h;
  for (int i = 0; i < 10; ++i) {
    h.clock->advance(500ms);
    const FrameInfo frame = h.publish();
    ASSERT_TRUE(h.store->encoded(frame, 75));
    // Both tiers count as one frame, so ten frames over five seconds give 2 fps, and the quality
    // part of the log line lists the two tiers as 45/75.
    ASSERT_TRUE(h.store->encoded(frame, 45));  // a second tier is not a second frame
  }
  EXPECT_EQ(log.sink().count("Streaming stats:"), 1u);
  EXPECT_TRUE(log.contains(
      "INFO vantrel_host::streaming::manager: Streaming stats: 2 fps, frame size 4x4, jpeg size 19 KB (3 chunks) (quality: 45/75)"));
}

TEST(FrameStore, TellsAnUnchangedImageAndGivesReplacedBuffersBack) {
  Harness h;
  h.publish(99, 1);
  const std::vector<std::uint8_t> same(4 * 4 * 4, 1), different(4 * 4 * 4, 2);
  EXPECT_TRUE(h.store->same_as_held(99, 4, 4, same));
  EXPECT_FALSE(h.store->same_as_held(99, 4, 4, different));
  // 8x2 has the same 64 bytes as the held image, but its shape is different, so it does not match.
  EXPECT_FALSE(h.store->same_as_held(99, 8, 2, same));
  // Nothing has been published for window 7, so nothing can match.
  EXPECT_FALSE(h.store->same_as_held(7, 4, 4, same));
  EXPECT_EQ(h.buffers->spares(), 0u);
  h.publish(99, 2);
  EXPECT_EQ(h.buffers->spares(), 1u) << "the replaced frame's buffer is reused";
}

}  // namespace
