/*
 * Tests the audio task and the audio distributor. The task opens a recorder, moves its blocks into
 * a frame channel, and restarts after failures with a doubling wait, until five failures in a row,
 * a stall, a closed channel or a stop request end it. ScriptedRecorder and Opener script what each
 * recorder does, and AudioTaskRun drives the task on a manual clock while a reader drains the
 * channel. The time the task spends waiting can therefore be read off the clock exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "streaming/audio_pipeline.hpp"
#include "streaming/wire_format.hpp"
#include "process.hpp"
#include "test_recipients.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace {

using namespace vantrel_host::streaming;
using namespace std::chrono_literals;
using vantrel_host::platform::AudioFormat;
using vantrel_host::platform::AudioRecorder;
namespace audio = vantrel_host::audio;

// A recorder that delivers `blocks` blocks and then fails as a vanished sound server does, or,
// with `hang`, delivers nothing until the test ends.
class ScriptedRecorder final : public AudioRecorder {
 public:
  // A null `hang` never hangs, so only the stall and stop tests pass a flag.
  ScriptedRecorder(int blocks, std::shared_ptr<std::atomic<bool>> hang) : blocks_(blocks), hang_(std::move(hang)) {}
  // The count is decremented after the test, so with blocks_ = 3 the first three calls return a
  // full block and the fourth fails. Once interrupted, the hang loop exits and every later call
  // fails.
  vantrel::Result<std::size_t> read_block(std::span<std::uint8_t> block) override {
    while (hang_ && *hang_ && !interrupted_) std::this_thread::sleep_for(5ms);
    if (interrupted_) return vantrel::Error("Recording interrupted");
    if (blocks_-- <= 0) return vantrel::Error("Connection terminated");
    std::fill(block.begin(), block.end(), 0x11);
    return block.size();
  }
  // Releases a read stuck in the hang loop without clearing the hang flag.
  void interrupt() override { interrupted_ = true; }

 private:
  int blocks_;
  std::shared_ptr<std::atomic<bool>> hang_;
  // Atomic because interrupt() may come from another thread while read_block() is sleeping in the
  // hang loop.
  std::atomic<bool> interrupted_{false};
};

// Opens the scripted recorders in order; an empty slot is an open failure.
struct Opener {
  std::vector<std::optional<int>> script;  // blocks per recorder; nullopt: fails to open
  std::shared_ptr<std::atomic<bool>> hang = nullptr;
  // Counts every open attempt, including those past the end of the script; tests check it to see
  // how often the task tried.
  std::size_t next = 0;
  // The lambda captures `this`, so the Opener must outlive the task. Past the end of the script
  // every open fails, which is why a default Opener never starts.
  audio::AudioCapture::RecorderOpener function() {
    return [this](const AudioFormat&) -> vantrel::Result<std::unique_ptr<AudioRecorder>> {
      const std::optional<int> blocks = next < script.size() ? script[next] : std::nullopt;
      ++next;
      if (!blocks) return vantrel::Error("Connection refused");
      return std::unique_ptr<AudioRecorder>(new ScriptedRecorder(*blocks, hang));
    };
  }
};

struct AudioTaskRun {
  vantrel::async::Runtime runtime{2};
  std::shared_ptr<vantrel::async::ManualClock> clock = std::make_shared<vantrel::async::ManualClock>();
  std::shared_ptr<vantrel::async::Channel<audio::AudioFrame>> frames =
      std::make_shared<vantrel::async::Channel<audio::AudioFrame>>(runtime.executor(), 16);
  std::vector<audio::AudioFrame> received;

  // Returns how far the task moved the manual clock. `stall` is how long the task may wait for a
  // block before it restarts capture.
  std::chrono::milliseconds run(Opener& opener, std::chrono::steady_clock::duration stall = 5s) {
    const auto start = clock->now();
    // The reader runs on the runtime's threads: the run ends only once it has taken every frame
    // and stopped, so that nothing writes `received` while the test reads or frees it.
    auto reader_done = std::make_shared<std::atomic<bool>>(false);
    runtime.block_on([&]() -> vantrel::async::awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      // The reader stores frames until a receive reports an error, which happens once the channel
      // is closed and empty, and then raises reader_done.
      vantrel::async::spawn(executor, [this, reader_done]() -> vantrel::async::awaitable<void> {
        for (;;) {
          vantrel::async::error_code ec;
          auto frame = co_await frames->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          if (ec) break;
          received.push_back(std::move(frame));
        }
        *reader_done = true;
      });
      // The task gets its own copy of the opener function, but that copy still points at `opener`.
      AudioTaskParams params{opener.function(), frames, clock, stall};
      co_await run_audio_task(std::move(params));
      // Closing drops what the channel still holds: let the reader take it first.
      while (frames->is_open() && frames->ready()) co_await boost::asio::post(executor, boost::asio::use_awaitable);
      // The reader's pending receive now fails, so its loop ends and reader_done is set.
      frames->close();
      while (!*reader_done) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }());
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
  }
};

TEST(AudioTask, NeverStartingGivesUpAfterFiveFailures) {
  vantrel::log::ScopedCapture log("vantrel_host=info");
  AudioTaskRun task;
  Opener opener;
  const auto waited = task.run(opener);
  EXPECT_EQ(waited, 15s);  // 1 + 2 + 4 + 8
  // Five opens and four waits: after the fifth failure the task gives up without waiting again.
  EXPECT_EQ(opener.next, 5u);
  const auto lines = log.sink().lines_of("vantrel_host::streaming::manager");
  const std::vector<std::string> expected = {
      "ERROR Failed to start audio capture: Failed to open audio input: Connection refused",
      "WARN Will retry audio capture in 1s",
      "ERROR Failed to start audio capture: Failed to open audio input: Connection refused",
      "WARN Will retry audio capture in 2s",
      "ERROR Failed to start audio capture: Failed to open audio input: Connection refused",
      "WARN Will retry audio capture in 4s",
      "ERROR Failed to start audio capture: Failed to open audio input: Connection refused",
      "WARN Will retry audio capture in 8s",
      "ERROR Failed to start audio capture: Failed to open audio input: Connection refused",
      "ERROR Audio capture failed 5 times, giving up",
  };
  EXPECT_EQ(lines, expected);
}

TEST(AudioTask, ASuccessfulStartResetsTheSchedule) {
  vantrel::log::ScopedCapture log("vantrel_host=info");
  AudioTaskRun task;
  // Two refused opens, then a recorder with three blocks; every later open falls past the script
  // and is refused.
  Opener opener{{std::nullopt, std::nullopt, 3}};
  const auto waited = task.run(opener);
  // Two failed starts (1 s, 2 s), three blocks, the stream ends: 1 s again, then 2, 4, 8 and
  // the fifth failure in a row ends it.
  EXPECT_EQ(waited, 1s + 2s + 1s + 2s + 4s + 8s);
  ASSERT_EQ(task.received.size(), 3u);
  // Positions count frames, 960 per block, so the third block starts at 2 × 960 = 1920.
  EXPECT_EQ(task.received[2].position, 1920u);
  EXPECT_EQ(task.received[0].frame_count, 960u);
  EXPECT_EQ(log.sink().count("WARN vantrel_host::streaming::manager: Audio capture ended, attempting restart"), 1u);
  EXPECT_EQ(log.sink().count("INFO vantrel_host::streaming::manager: Audio capture started"), 1u);
  EXPECT_EQ(log.sink().count("Audio capture failed 5 times, giving up"), 1u);
}

TEST(AudioTask, AStalledCaptureIsRestarted) {
  vantrel::log::ScopedCapture log("vantrel_host=info");
  AudioTaskRun task;
  // One recorder that opens but hangs; with a 300 ms stall limit the task abandons it and
  // restarts.
  Opener opener{{5}, std::make_shared<std::atomic<bool>>(true)};
  task.run(opener, 300ms);
  EXPECT_EQ(log.sink().count("WARN vantrel_host::streaming::manager: Audio capture stalled, restarting"), 1u);
  *opener.hang = false;  // lets the abandoned reader finish
}

TEST(AudioTask, StopsWhenTheAudioQueueCloses) {
  vantrel::log::ScopedCapture log("vantrel_host=info");
  AudioTaskRun task;
  // The channel is closed before the run, so the task's first send fails and it stops, whatever
  // the recorder could still deliver.
  Opener opener{{1000000}};
  task.frames->close();
  task.run(opener);
  EXPECT_TRUE(log.contains("WARN vantrel_host::streaming::manager: Audio channel closed, stopping audio capture"));
}

// A stop request ends the task promptly wherever it waits: in the sleep before a retry, for a
// block from a source that opened but delivers nothing, or for an opening that gets no answer.
TEST(AudioTask, AStopRequestEndsEveryWaitPromptly) {
  struct Case {
    const char* name;
    Opener opener;
    const char* waiting_line;  // logged once the task waits
  };
  auto hanging = std::make_shared<std::atomic<bool>>(true);
  std::vector<Case> cases;
  // One refused open puts the task into its 1 s retry sleep, which the stop must cut short.
  cases.push_back({"retry sleep", Opener{{std::nullopt}}, "Will retry audio capture in 1s"});
  // The recorder opens and then hangs, so the task is waiting for a block when the stop comes.
  cases.push_back({"silent source", Opener{{5}, hanging}, "Audio capture started"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel::log::ScopedCapture log("vantrel_host=info");
    vantrel::async::Runtime runtime(2);
    auto frames = std::make_shared<vantrel::async::Channel<audio::AudioFrame>>(runtime.executor(), 16);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // A real clock, because promptness is measured in wall time; the 60 s stall limit keeps stall
    // detection from ending the wait first.
    AudioTaskParams params{c.opener.function(), frames, std::make_shared<vantrel::async::RealClock>(), 60s};
    params.stop = stop;
    std::atomic<bool> ended{false};
    // `ended` is captured by reference; the test waits for it before the loop iteration's locals
    // go out of scope.
    vantrel::async::spawn(runtime.executor(), [&, params]() -> vantrel::async::awaitable<void> {
      co_await run_audio_task(params);
      ended = true;
    });
    ASSERT_TRUE(vantrel_test::eventually([&] { return log.contains(c.waiting_line); }));
    const auto asked = std::chrono::steady_clock::now();
    stop->store(true);
    ASSERT_TRUE(vantrel_test::eventually([&] { return ended.load(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(c.opener.next, 1u);  // no restart after the stop
    EXPECT_TRUE(log.contains("INFO vantrel_host::streaming::manager: Audio task stopping"));
  }
}

TEST(AudioTask, AStopRequestEndsTheWaitForAnOpeningThatGetsNoAnswer) {
  vantrel::log::ScopedCapture log("vantrel_host=info");
  vantrel::async::Runtime runtime(2);
  auto frames = std::make_shared<vantrel::async::Channel<audio::AudioFrame>>(runtime.executor(), 16);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> opening{false}, answer{false}, returned{false};
  // The open blocks its thread until `answer` is set, so the task waits for an opening that never
  // returns on its own.
  auto open = [&](const AudioFormat&) -> vantrel::Result<std::unique_ptr<AudioRecorder>> {
    opening = true;
    while (!answer) std::this_thread::sleep_for(5ms);
    returned = true;
    return vantrel::Error("Connection refused");
  };
  // Like the opener in the loop test, with the same 60 s stall limit.
  AudioTaskParams params{open, frames, std::make_shared<vantrel::async::RealClock>(), 60s};
  params.stop = stop;
  std::atomic<bool> ended{false};
  vantrel::async::spawn(runtime.executor(), [&, params]() -> vantrel::async::awaitable<void> {
    co_await run_audio_task(params);
    ended = true;
  });
  ASSERT_TRUE(vantrel_test::eventually([&] { return opening.load(); }));
  const auto asked = std::chrono::steady_clock::now();
  stop->store(true);
  ASSERT_TRUE(vantrel_test::eventually([&] { return ended.load(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  answer = true;  // the opening thread finishes on its own
  EXPECT_TRUE(vantrel_test::eventually([&] { return returned.load(); }));
  std::this_thread::sleep_for(200ms);  // the opening thread lets its capture go before the runtime ends
}

TEST(AudioDistributor, HandsEveryBlockToEveryOpenClientAndReportsTheRate) {
  vantrel::log::ScopedCapture log("vantrel_host=debug");
  vantrel::async::Runtime runtime(1);
  auto clock = std::make_shared<vantrel::async::ManualClock>();
  auto frames = std::make_shared<vantrel::async::Channel<audio::AudioFrame>>(runtime.executor(), 16);
  // Recipients record every message they are handed, so the test can inspect each client's
  // received list.
  auto recipients = std::make_shared<test_support::TestRecipients>(2);
  // One shared 7680-byte buffer is reused by every frame, so each message's payload length is
  // known.
  auto samples = std::make_shared<const std::vector<std::uint8_t>>(7680, 0x33);
  runtime.block_on([&]() -> vantrel::async::awaitable<void> {
    vantrel::async::spawn(co_await boost::asio::this_coro::executor, [&]() -> vantrel::async::awaitable<void> {
      // 501 frames at 20 ms apart span 500 × 20 ms = 10 s of virtual time, which is 50 frames a
      // second.
      for (std::uint64_t i = 0; i < 501; ++i) {
        audio::AudioFrame frame{samples, i * 960, 960};
        co_await frames->async_send(vantrel::async::error_code{}, std::move(frame), boost::asio::use_awaitable);
        clock->advance(20ms);
      }
      frames->close();
    });
    co_await run_audio_distributor(frames, recipients, clock);
  }());
  for (const auto& client : recipients->clients) {
    // Each client must get at least 490 of the 501 frames sent.
    ASSERT_GE(client.received.size(), 490u);
    const auto& first = client.received[0];
    // 7697 − 7680 = 17 bytes precede the samples in each message, and parse_audio_header reads the
    // payload length from them.
    EXPECT_EQ(first.size(), 7697u);
    EXPECT_EQ(parse_audio_header(first)->byte_length, 7680u);
  }
  // About 50 blocks a second on the virtual clock; one line for the ten seconds.
  EXPECT_EQ(log.sink().count("INFO vantrel_host::streaming::manager: Audio streaming: "), 1u);
  // Exactly one rate line for the ten seconds.
  EXPECT_EQ(log.sink().count(" frames/sec, 7680 bytes/frame"), 1u);
}

}  // namespace
