#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "audio/audio_capture.hpp"
#include "platform/pulse/pulse_recorder.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel::async::asio::steady_timer;
using vantrel::async::awaitable;
using vantrel::async::Runtime;
using vantrel_host::audio::AudioCapture;
using vantrel_host::audio::AudioFrame;
using vantrel_host::platform::AudioFormat;
using vantrel_host::platform::AudioRecorder;
namespace asio = vantrel::async::asio;
namespace pulse = vantrel_host::platform::pulse;
using Clock = std::chrono::steady_clock;

// Outer empty: nothing arrived in time. Inner empty: the stream has ended.
std::optional<std::optional<AudioFrame>> receive_within(Runtime& runtime, AudioCapture& capture,
                                                        std::chrono::milliseconds timeout) {
  return runtime.block_on([&]() -> awaitable<std::optional<std::optional<AudioFrame>>> {
    using namespace asio::experimental::awaitable_operators;
    steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto result = co_await (capture.receive() || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::nullopt;
  }());
}

// Takes frames until the stream ends; fails the test when it does not end in time.
std::vector<AudioFrame> drain_until_end(Runtime& runtime, AudioCapture& capture) {
  std::vector<AudioFrame> frames;
  for (int i = 0; i < 1000; ++i) {
    auto next = receive_within(runtime, capture, 15s);
    if (!next) {
      ADD_FAILURE() << "the stream did not end";
      break;
    }
    if (!*next) break;
    frames.push_back(std::move(**next));
  }
  return frames;
}

std::vector<float> samples_of(const AudioFrame& frame, int channel, int channels = 2) {
  std::vector<float> interleaved(frame.data->size() / sizeof(float));
  std::memcpy(interleaved.data(), frame.data->data(), interleaved.size() * sizeof(float));
  std::vector<float> out;
  for (std::size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

// Frequency from the first and last rising zero crossing, interpolated between samples.
std::optional<double> frequency_of(const std::vector<float>& s, double sample_rate) {
  std::vector<double> crossings;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(double(i - 1) + -s[i - 1] / (s[i] - s[i - 1]));
  }
  if (crossings.size() < 3) return std::nullopt;
  return double(crossings.size() - 1) * sample_rate / (crossings.back() - crossings.front());
}

float peak_of(const std::vector<float>& s) {
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::abs(v));
  return peak;
}

class PulseCapture : public ::testing::Test {
 protected:
  vantrel_test::PulseServer server;
  vantrel_test::ScopedPulseServerEnv env{server.address()};
  Runtime runtime{2};
  vantrel::log::ScopedCapture logs;
};

TEST_F(PulseCapture, RecordsToneInTwentyMillisecondBlocksAtTheBlockRate) {
  auto tone = server.play_tone(1000);
  AudioCapture capture(runtime.executor(), pulse::open_recorder);
  EXPECT_EQ(capture.sample_rate(), 48000u);
  EXPECT_EQ(capture.channels(), 2u);
  EXPECT_EQ(capture.frames_per_buffer(), 960u);
  EXPECT_EQ(capture.buffer_size(), 7680u);
  auto started = capture.start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(logs.contains("INFO vantrel_host::audio: Starting audio capture: 48000Hz, 2 channels"));
  EXPECT_TRUE(logs.contains("INFO vantrel_host::audio: Audio capture started"));

  std::vector<AudioFrame> frames;
  std::vector<Clock::time_point> arrivals;
  const auto deadline = Clock::now() + 60s;
  while (frames.size() < 200 && Clock::now() < deadline) {
    auto next = receive_within(runtime, capture, 15s);
    ASSERT_TRUE(next && *next) << "no block";
    frames.push_back(std::move(**next));
    arrivals.push_back(Clock::now());
  }
  ASSERT_EQ(frames.size(), 200u);

  std::vector<double> frequencies;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const AudioFrame& f = frames[i];
    ASSERT_EQ(f.data->size(), 7680u);
    ASSERT_EQ(f.frame_count, 960u);
    ASSERT_EQ(f.position, i * 960) << "block " << i;
    const auto left = samples_of(f, 0);
    const auto right = samples_of(f, 1);
    if (peak_of(left) < 0.4f) continue;  // silence before the tone reaches the sink
    // Float samples at the tone's amplitude on both channels: the format is read as recorded.
    EXPECT_NEAR(peak_of(left), 0.5, 0.05);
    EXPECT_NEAR(peak_of(right), 0.5, 0.05);
    if (auto hz = frequency_of(left, 48000)) frequencies.push_back(*hz);
  }
  ASSERT_GE(frequencies.size(), 100u);
  std::nth_element(frequencies.begin(), frequencies.begin() + frequencies.size() / 2, frequencies.end());
  EXPECT_NEAR(frequencies[frequencies.size() / 2], 1000.0, 10.0);

  // Blocks come at the sound server's pace: about 50 a second, measured loosely.
  const double seconds = std::chrono::duration<double>(arrivals.back() - arrivals[50]).count();
  const double rate = double(arrivals.size() - 1 - 50) / seconds;
  EXPECT_GT(rate, 35.0);
  EXPECT_LT(rate, 65.0);
}

TEST_F(PulseCapture, OpenFailuresCarryTheServersText) {
  vantrel_test::TempDir nowhere;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  std::optional<vantrel_test::ScopedPulseServerEnv> no_server;
  const Case cases[] = {
      {"no server", [&] { no_server.emplace("unix:" + (nowhere / "native").string()); },
       "Failed to open audio input: Connection refused"},
      {"no source", [&] {
         no_server.reset();
         ASSERT_EQ(server.pactl({"unload-module", "module-null-sink"}).status, 0);
       },
       "Failed to open audio input: No such entity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.sink().clear();
    c.arrange();
    AudioCapture capture(runtime.executor(), pulse::open_recorder);
    auto started = capture.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.expected);
    EXPECT_FALSE(capture.started());
    EXPECT_TRUE(logs.contains("Starting audio capture: 48000Hz, 2 channels"));
    EXPECT_FALSE(logs.contains("Audio capture started"));
    capture.stop();
    EXPECT_FALSE(logs.contains("Audio capture stopped"));
  }
}

TEST_F(PulseCapture, StreamEndsAfterTheQueuedBlocksWhenTheServerDies) {
  AudioCapture capture(runtime.executor(), pulse::open_recorder);
  ASSERT_TRUE(capture.start());
  // Nobody reads: the queue fills up before the server goes.
  ASSERT_TRUE(vantrel_test::eventually([&] { return capture.position() >= 40 * 960; }, 30s));
  server.kill();

  auto queued = drain_until_end(runtime, capture);
  ASSERT_EQ(queued.size(), AudioCapture::kQueueCapacity);
  for (std::size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i].position, i * 960);
  ASSERT_TRUE(capture.stream_error());
  EXPECT_EQ(capture.stream_error()->message(), "Connection terminated");
  EXPECT_TRUE(logs.contains("WARN vantrel_host::audio: Audio input ended: Connection terminated"));
  // The end stays: a further receive returns nothing at once.
  auto again = receive_within(runtime, capture, 5s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  EXPECT_TRUE(capture.started());  // ended, not stopped: the owner stops it
  capture.stop();
  EXPECT_TRUE(logs.contains("INFO vantrel_host::audio: Audio capture stopped"));
}

TEST_F(PulseCapture, BlocksBeyondThirtyTwoAreDroppedWhileTheReceiverIsAway) {
  AudioCapture capture(runtime.executor(), pulse::open_recorder);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(vantrel_test::eventually([&] { return capture.position() >= 40 * 960; }, 30s));

  for (std::uint64_t i = 0; i < AudioCapture::kQueueCapacity; ++i) {
    auto frame = receive_within(runtime, capture, 5s);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->position, i * 960);
  }
  // Blocks 32 to 39 had no room: the next block shows the gap.
  auto after_gap = receive_within(runtime, capture, 15s);
  ASSERT_TRUE(after_gap && *after_gap);
  EXPECT_GE((*after_gap)->position, 40u * 960);
  EXPECT_EQ((*after_gap)->position % 960, 0u);
}

TEST_F(PulseCapture, StartTwiceKeepsOneStreamAndStopActsOnlyWhenStarted) {
  int opened = 0;
  {
    AudioCapture capture(runtime.executor(), [&](const AudioFormat& format) {
      ++opened;
      return pulse::open_recorder(format);
    });
    capture.stop();  // idle: nothing to do
    EXPECT_FALSE(logs.contains("Audio capture stopped"));

    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(capture.start());
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(logs.sink().count("Starting audio capture"), 1u);
    EXPECT_EQ(server.recording_streams(), 1u);
  }  // destruction stops
  EXPECT_EQ(logs.sink().count("Audio capture stopped"), 1u);
  EXPECT_TRUE(vantrel_test::eventually([&] { return server.recording_streams() == 0; }));
}

TEST_F(PulseCapture, StopWhileRecordingReturnsPromptlyAndEndsTheStream) {
  AudioCapture capture(runtime.executor(), pulse::open_recorder);
  ASSERT_TRUE(capture.start());
  auto first = receive_within(runtime, capture, 15s);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(vantrel_test::eventually([&] { return capture.position() >= 6 * 960; }, 15s));

  const auto before = Clock::now();
  capture.stop();
  EXPECT_LT(Clock::now() - before, AudioCapture::kStopTimeout + 1s);
  EXPECT_FALSE(logs.contains("did not stop"));
  EXPECT_TRUE(logs.contains("INFO vantrel_host::audio: Audio capture stopped"));
  EXPECT_FALSE(capture.stream_error());

  // What was queued before the stop is still delivered, then the stream ends.
  auto queued = drain_until_end(runtime, capture);
  EXPECT_GE(queued.size(), 1u);
  for (std::size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i].position, (i + 1) * 960);
  EXPECT_TRUE(vantrel_test::eventually([&] { return server.recording_streams() == 0; }));
}

TEST_F(PulseCapture, HungServerBlocksNeitherStopNorStart) {
  {
    AudioCapture capture(runtime.executor(), pulse::open_recorder);
    ASSERT_TRUE(capture.start());
    auto first = receive_within(runtime, capture, 15s);
    ASSERT_TRUE(first && *first);

    server.pause();
    // Wait until what the client had buffered is read and the reader sits in a read.
    std::uint64_t last = capture.position();
    ASSERT_TRUE(vantrel_test::eventually([&] {
      std::this_thread::sleep_for(300ms);
      return std::exchange(last, capture.position()) == last;
    }, 20s));

    // The read that waits for the silent server is interrupted: the reader ends and closes its
    // stream at once instead of being left behind with it.
    const auto before = Clock::now();
    capture.stop();
    EXPECT_LT(Clock::now() - before, AudioCapture::kStopTimeout);
    EXPECT_FALSE(logs.contains("did not stop"));
    drain_until_end(runtime, capture);  // the stream has ended for the receiver
  }
  {
    AudioCapture capture(runtime.executor(), pulse::open_recorder);
    const auto before = Clock::now();
    auto started = capture.start();
    EXPECT_LT(Clock::now() - before, AudioCapture::kOpenTimeout + 5s);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "Failed to open audio input: no answer from the sound server within 5s");
  }
  // Once the server answers again, it sees both streams closed: the first when it was stopped,
  // the second when its opening gave up by itself.
  server.resume();
  EXPECT_TRUE(vantrel_test::eventually([&] { return server.recording_streams() == 0; }, 20s));
}

// A source that opens but delivers nothing (suspended): every stop ends its reader and closes its
// stream, so restarting captures of it leaves no thread and no connection behind.
TEST_F(PulseCapture, StoppingASilentSourceClosesItsStreamEveryTime) {
  // Suspending the sink suspends its monitor, the default source.
  ASSERT_EQ(server.pactl({"suspend-sink", server.sink_name(), "1"}).status, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    AudioCapture capture(runtime.executor(), pulse::open_recorder);
    ASSERT_TRUE(capture.start());
    EXPECT_FALSE(receive_within(runtime, capture, 300ms));  // nothing comes
    const auto before = Clock::now();
    capture.stop();
    EXPECT_LT(Clock::now() - before, AudioCapture::kStopTimeout);
  }
  EXPECT_FALSE(logs.contains("did not stop"));
  EXPECT_TRUE(vantrel_test::eventually([&] { return server.recording_streams() == 0; }, 10s));
}

// A recorder that plays back a script of reads: a byte count or an error each.
class ScriptedRecorder final : public AudioRecorder {
 public:
  struct Step {
    std::size_t bytes = 0;
    std::optional<vantrel::Error> error;
  };
  static Step reads(std::size_t bytes) { return {bytes, std::nullopt}; }
  static Step fails(const char* text) { return {0, vantrel::Error(text)}; }
  explicit ScriptedRecorder(std::deque<Step> steps) : steps_(std::move(steps)) {}

  vantrel::Result<std::size_t> read_block(std::span<std::uint8_t> block) override {
    std::this_thread::sleep_for(5ms);
    if (steps_.empty()) return vantrel::Error("script ended");
    Step step = steps_.front();
    steps_.pop_front();
    if (step.error) return *step.error;
    std::fill(block.begin(), block.begin() + step.bytes, static_cast<std::uint8_t>(++reads_));
    return step.bytes;
  }

 private:
  std::deque<Step> steps_;
  int reads_ = 0;
};

TEST(AudioCaptureReads, EmptyReadsAreSkippedShortReadsCountTheirFramesAndARestartGoesOn) {
  using R = ScriptedRecorder;
  Runtime runtime(2);
  vantrel::log::ScopedCapture logs;
  std::deque<std::deque<R::Step>> scripts{
      {R::reads(7680), R::reads(0), R::reads(7680), R::reads(4004), R::reads(7680),
       R::fails("Connection terminated")},
      {R::reads(7680), R::fails("No such entity")},
  };
  AudioCapture capture(runtime.executor(), [&](const AudioFormat&) -> vantrel::Result<std::unique_ptr<AudioRecorder>> {
    auto script = std::move(scripts.front());
    scripts.pop_front();
    return std::unique_ptr<AudioRecorder>(std::make_unique<R>(std::move(script)));
  });
  ASSERT_TRUE(capture.start());
  auto frames = drain_until_end(runtime, capture);

  struct Expected {
    std::uint64_t position;
    std::uint32_t frame_count;
    std::uint8_t fill;
  };
  // The empty second read yields nothing; the short read holds 500 whole frames (4000 bytes).
  const Expected expected[] = {{0, 960, 1}, {960, 960, 3}, {1920, 500, 4}, {2420, 960, 5}};
  ASSERT_EQ(frames.size(), std::size(expected));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].position, expected[i].position);
    EXPECT_EQ(frames[i].frame_count, expected[i].frame_count);
    ASSERT_EQ(frames[i].data->size(), expected[i].frame_count * 8u);
    EXPECT_EQ(frames[i].data->front(), expected[i].fill);
  }
  EXPECT_EQ(capture.position(), 3380u);
  ASSERT_TRUE(capture.stream_error());
  EXPECT_EQ(capture.stream_error()->message(), "Connection terminated");

  // Started again after a stop, the same capture streams anew and keeps counting.
  capture.stop();
  ASSERT_TRUE(capture.start());
  auto restarted = drain_until_end(runtime, capture);
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].position, 3380u);
  EXPECT_EQ(capture.stream_error()->message(), "No such entity");
}

}  // namespace
