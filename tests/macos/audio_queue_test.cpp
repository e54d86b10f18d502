// Audio input through an AudioToolbox input queue: the format asked for, the three cycling
// buffers, the blocks handed on (also through the platform-free AudioCapture above it), and the
// failures of each call.
#include <gtest/gtest.h>

#include <chrono>

#include "audio/audio_capture.hpp"
#include "fake_desktop.hpp"
#include "platform/macos/macos_backend.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace {

using macos_test::FakeMac;
using vantrel_host::audio::AudioCapture;
using vantrel_host::audio::AudioFrame;
using vantrel_host::platform::AudioFormat;
using vantrel_host::platform::macos::open_audio_queue;
namespace fake = fake_macos;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// 20 ms at 48000 Hz is 960 frames; 960 frames × 2 channels × 4 bytes = 7680 bytes.
constexpr std::size_t kBlock = 7680;  // 20 ms of 48 kHz stereo float

// Filling the whole block with one value lets each delivered block be told apart after a read.
Bytes block_of(std::uint8_t fill) { return Bytes(kBlock, fill); }

class MacAudio : public FakeMac {};

// A default AudioFormat must produce this fixed queue format: 8 bytes per frame, which is 2
// channels of 32-bit float, with one frame per packet.
TEST_F(MacAudio, OpensA48kHzStereoFloatQueueWithThreeBuffersOnItsOwnThread) {
  auto recorder = open_audio_queue(AudioFormat{});
  ASSERT_TRUE(recorder) << recorder.error().message();
  const auto format = fake::audio_format();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->mSampleRate, 48000.0);
  EXPECT_EQ(format->mFormatID, AudioFormatID{kAudioFormatLinearPCM});
  EXPECT_EQ(format->mFormatFlags, AudioFormatFlags{kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked});
  EXPECT_EQ(format->mBytesPerPacket, 8u);
  EXPECT_EQ(format->mFramesPerPacket, 1u);
  EXPECT_EQ(format->mBytesPerFrame, 8u);
  EXPECT_EQ(format->mChannelsPerFrame, 2u);
  EXPECT_EQ(format->mBitsPerChannel, 32u);
  EXPECT_TRUE(fake::audio_callback_on_own_thread());
  // Each of the three buffers is allocated and enqueued before start is called, so the queue has
  // buffers ready as soon as it runs.
  EXPECT_EQ(fake::audio_calls(), (Lines{"new-input", "allocate 7680", "enqueue 1", "allocate 7680", "enqueue 2",
                                        "allocate 7680", "enqueue 3", "start"}));

  // Releasing the recorder must stop the queue and then dispose of it, both immediately, and leave
  // no queue alive.
  recorder->reset();
  EXPECT_EQ(fake::audio_queues_alive(), 0u);
  const Lines calls = fake::audio_calls();
  EXPECT_EQ(Lines(calls.end() - 2, calls.end()), (Lines{"stop immediate", "dispose immediate"}));
}

// The empty delivery is still re-enqueued, giving three enqueues, but it produces no block for the
// reader.
TEST_F(MacAudio, EveryBufferGoesBackToTheQueueAndOnlyAudioIsHandedOn) {
  auto recorder = open_audio_queue(AudioFormat{});
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(fake::deliver_audio(block_of(1)));
  ASSERT_TRUE(fake::deliver_audio({}));  // a buffer without audio
  ASSERT_TRUE(fake::deliver_audio(block_of(2)));
  EXPECT_EQ(fake::audio_buffers_enqueued(), 3u);

  Bytes out(kBlock);
  ASSERT_EQ((*recorder)->read_block(out).value(), kBlock);
  EXPECT_EQ(out, block_of(1));
  ASSERT_EQ((*recorder)->read_block(out).value(), kBlock);
  EXPECT_EQ(out, block_of(2));
  // Nothing more: the read comes back empty after a short wait instead of blocking for good.
  EXPECT_EQ((*recorder)->read_block(out).value(), 0u);
}

// A 5000-byte read takes the first part of the 7680-byte block, and the next read returns the
// remaining 2680 bytes in order.
TEST_F(MacAudio, ABlockLargerThanTheReadIsTakenInPiecesInOrder) {
  auto recorder = open_audio_queue(AudioFormat{});
  ASSERT_TRUE(recorder);
  Bytes data(kBlock);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(fake::deliver_audio(data));
  Bytes first(5000), second(5000);
  ASSERT_EQ((*recorder)->read_block(first).value(), 5000u);
  ASSERT_EQ((*recorder)->read_block(second).value(), kBlock - 5000);
  EXPECT_EQ(Bytes(first.begin(), first.end()), Bytes(data.begin(), data.begin() + 5000));
  EXPECT_EQ(Bytes(second.begin(), second.begin() + (kBlock - 5000)), Bytes(data.begin() + 5000, data.end()));
}

// Of 40 delivered blocks, only the first 32 (fill values 0 through 31) can be read; the last 8 are
// dropped. Every delivery still succeeds, so the callback never waits for the reader.
TEST_F(MacAudio, AtMost32BlocksWaitForASlowReaderAndTheCallbackNeverWaits) {
  auto recorder = open_audio_queue(AudioFormat{});
  ASSERT_TRUE(recorder);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(fake::deliver_audio(block_of(static_cast<std::uint8_t>(i))));
  Bytes out(kBlock);
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ((*recorder)->read_block(out).value(), kBlock);
    EXPECT_EQ(out[0], i);
  }
  EXPECT_EQ((*recorder)->read_block(out).value(), 0u);
}

// From the cases, the script holds the create status, a list of allocate statuses, a list of
// enqueue statuses and the start status. A failed create or start is an error, while a failed
// allocation or enqueue only logs a warning and leaves two buffers in the queue.
TEST_F(MacAudio, FailuresOfTheQueueCalls) {
  struct Case {
    std::string name;
    fake::AudioScript script;
    std::string error;  // empty: opens
    Lines warnings;
    std::size_t enqueued;
  };
  const std::vector<Case> cases = {
      {"no queue", {-50, {}, {}, 0}, "Failed to create audio queue: -50", {}, 0},
      {"not started", {0, {}, {}, -66681}, "Failed to start audio queue: -66681", {}, 0},
      {"a buffer is not allocated", {0, {0, -108}, {}, 0}, "", {"WARN Failed to allocate audio buffer: -108"}, 2},
      {"a buffer is not enqueued", {0, {}, {-50}, 0}, "", {"WARN Failed to enqueue audio buffer: -50"}, 2},
  };
  for (const Case& c : cases) {
    // The fake is reset between cases so that scripts, call logs and counters do not carry over.
    fake::reset();
    fake::set_audio(c.script);
    vantrel::log::ScopedCapture logs("warn");
    auto recorder = open_audio_queue(AudioFormat{});
    EXPECT_EQ(logs.sink().lines_of("vantrel_host::audio::coreaudio"), c.warnings) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(recorder) << c.name;
      EXPECT_EQ(recorder.error().message(), c.error);
      // Whatever was created is gone again.
      EXPECT_EQ(fake::audio_queues_alive(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(recorder) << c.name;
    EXPECT_EQ(fake::audio_buffers_enqueued(), c.enqueued) << c.name;
  }
}

// AudioCapture receives the opener as a function. Positions count frames: each 7680-byte block is
// 960 frames, and the empty buffer adds nothing, so the second frame starts at 960.
TEST_F(MacAudio, AudioCaptureCountsPositionsOverTheQueue) {
  vantrel::async::Runtime runtime(1);
  AudioCapture capture(runtime.executor(), open_audio_queue);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(fake::deliver_audio(block_of(7)));
  ASSERT_TRUE(fake::deliver_audio({}));
  ASSERT_TRUE(fake::deliver_audio(block_of(8)));
  std::vector<AudioFrame> frames;
  for (int i = 0; i < 2; ++i) {
    auto frame = runtime.block_on(capture.receive());
    ASSERT_TRUE(frame);
    frames.push_back(*frame);
  }
  EXPECT_EQ(frames[0].position, 0u);
  EXPECT_EQ(frames[1].position, 960u);
  EXPECT_EQ(frames[1].frame_count, 960u);
  EXPECT_EQ(*frames[1].data, block_of(8));
  // Stopping the capture must release the underlying queue.
  capture.stop();
  EXPECT_EQ(fake::audio_queues_alive(), 0u);
}

}  // namespace
