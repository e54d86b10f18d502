#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "process.hpp"
#include "streaming/capture_loop.hpp"
#include "streaming/queue_stop.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace {

using namespace vantrel_host::streaming;
using namespace std::chrono_literals;
using vantrel::async::Clock;
using vantrel_host::platform::CapturedImage;

// Runs the capture loop on virtual time until `until` has passed, with a capture function
// that the test scripts per window, and records when each window was tried.
struct LoopRun {
  vantrel::async::Runtime runtime{1};
  std::shared_ptr<vantrel::async::ManualClock> clock = std::make_shared<vantrel::async::ManualClock>();
  std::shared_ptr<CaptureList> list;
  std::map<std::uint64_t, std::vector<Clock::duration>> tries;
  std::function<bool(std::uint64_t, Clock::duration)> succeeds = [](std::uint64_t, Clock::duration) { return true; };
  std::function<void(Clock::duration)> on_tick_time = [](Clock::duration) {};
  std::size_t frames_received = 0;
  std::map<std::uint64_t, std::size_t> queued;  // frames per window
  // With a store, queued frames are published there (and the loop asks it what it holds).
  std::shared_ptr<FrameStore> store;
  ChangeFunction changed;
  ChangeWaitFunction wait_for_change;
  std::function<std::uint8_t(std::uint64_t, Clock::duration)> pixel = [](std::uint64_t, Clock::duration) { return 7; };
  Clock::time_point start = clock->now();

  explicit LoopRun(std::vector<std::uint64_t> windows) : list(std::make_shared<CaptureList>(std::move(windows))) {}

  void run(Clock::duration until, std::uint32_t fps = 10) {
    auto frames = std::make_shared<vantrel::async::Channel<CapturedFrame>>(runtime.executor(), 4);
    CaptureLoopParams params{std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps)),
                             fps, list, frames,
                             [this, frames, until](std::uint64_t id) -> vantrel::Result<CapturedImage> {
                               const auto t = clock->now() - start;
                               if (t > until) frames->close();
                               tries[id].push_back(t);
                               if (!succeeds(id, t)) return vantrel::Error("window gone");
                               return CapturedImage{2, 2, std::vector<std::uint8_t>(16, pixel(id, t))};
                             },
                             clock};
    params.store = store;
    params.changed = changed;
    params.wait_for_change = wait_for_change;
    runtime.block_on([&]() -> vantrel::async::awaitable<void> {
      vantrel::async::spawn(co_await boost::asio::this_coro::executor, [frames, this]() -> vantrel::async::awaitable<void> {
        for (;;) {
          vantrel::async::error_code ec;
          CapturedFrame frame = co_await frames->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          if (ec) co_return;
          ++frames_received;
          ++queued[frame.window_id];
          if (store) store->publish(std::move(frame));
        }
      });
      co_await run_capture_loop(params);
    }());
  }
};

std::vector<long> millis(const std::vector<Clock::duration>& times) {
  std::vector<long> out;
  for (auto t : times) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
  return out;
}

TEST(CaptureBackoff, Schedule) {
  const std::vector<long> expected = {200, 400, 800, 1600, 3200, 5000, 5000, 5000};
  for (std::uint32_t n = 1; n <= expected.size(); ++n) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(capture_backoff(n)).count(), expected[n - 1]);
  }
}

TEST(CaptureLoop, FailingWindowIsBackedOffWarnedAboutAndGivenUp) {
  vantrel::log::ScopedCapture log("vantrel_host=debug");
  LoopRun loop({5, 6});
  loop.succeeds = [](std::uint64_t id, Clock::duration) { return id == 6; };
  loop.run(120s);

  // Tried at once, then after back-offs of 200, 400, 800, 1600, 3200, then 5000 ms (rounded up
  // to the 100 ms ticks).
  const auto tries = millis(loop.tries[5]);
  ASSERT_EQ(tries.size(), 20u);
  const std::vector<long> first = {0, 200, 600, 1400, 3000, 6200, 11200, 16200};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(tries[i], first[i], 1) << i;
  for (std::size_t i = 7; i + 1 < tries.size(); ++i) EXPECT_NEAR(tries[i + 1] - tries[i], 5000, 1);

  EXPECT_EQ(log.sink().count("WARN vantrel_host::streaming::manager: Window capture failing repeatedly (3 times)"), 1u);
  EXPECT_EQ(log.sink().count("Window capture failing persistently (10 times), backing off"), 1u);
  EXPECT_EQ(log.sink().count("Window 5 appears to be permanently unavailable, skipping"), 1u);
  EXPECT_TRUE(log.contains("DEBUG vantrel_host::streaming::manager: Capture failed for window 5 (attempt 1): window gone"));
  // The healthy window keeps its frame rate, and the rate line counts the failed one.
  EXPECT_GT(loop.tries[6].size(), 1100u);
  EXPECT_TRUE(log.contains("(1/2 windows active, 1 failed)"));
}

TEST(CaptureLoop, RecoveredWindowIsCapturedEveryTickAgain) {
  vantrel::log::ScopedCapture log("vantrel_host=debug");
  LoopRun loop({5});
  loop.succeeds = [](std::uint64_t, Clock::duration t) { return t >= 1s; };
  loop.run(3s);
  EXPECT_TRUE(log.contains("INFO vantrel_host::streaming::manager: Window 5 capture recovered"));
  EXPECT_TRUE(log.contains("DEBUG vantrel_host::streaming::manager: Window capture recovered after 3 failures"));
  // After recovery the window is captured every tick again.
  const auto tries = millis(loop.tries[5]);
  EXPECT_NEAR(tries[tries.size() - 1] - tries[tries.size() - 2], 100, 1);
  EXPECT_GT(loop.frames_received, 15u);
}

TEST(CaptureLoop, EmptyListQueuesNothingAndLogsNoRate) {
  vantrel::log::ScopedCapture log("vantrel_host=debug");
  LoopRun loop({});
  // With nothing to capture the loop only polls every 100 ms; a window added after 10 s is
  // captured from then on.
  vantrel::async::spawn(loop.runtime.executor(), [&]() -> vantrel::async::awaitable<void> {
    while (loop.clock->now() - loop.start < 10s) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_await loop.list->add(8);
  });
  loop.run(11s);
  const auto tries = millis(loop.tries[8]);
  ASSERT_FALSE(tries.empty());
  EXPECT_GE(tries.front(), 10000);
  EXPECT_EQ(loop.tries.size(), 1u);
  EXPECT_FALSE(log.contains("Capture FPS"));  // fewer than 30 ticks with windows
}

TEST(CaptureLoop, WindowRemovedAndAddedBackStartsClean) {
  vantrel::log::ScopedCapture log("vantrel_host=debug");
  LoopRun loop({5, 6});
  bool removed = false;
  bool readded = false;
  loop.succeeds = [&](std::uint64_t id, Clock::duration t) {
    if (id == 6 && t > 20s && !removed) {
      removed = true;
      vantrel::async::spawn(loop.runtime.executor(), [&]() -> vantrel::async::awaitable<void> {
        co_await loop.list->remove(5);
      });
    }
    if (id == 6 && t > 21s && removed && !readded) {
      readded = true;
      vantrel::async::spawn(loop.runtime.executor(), [&]() -> vantrel::async::awaitable<void> {
        co_await loop.list->add(5);
      });
    }
    return id == 6;
  };
  loop.run(30s);
  EXPECT_EQ(log.sink().count("Window 5 appears to be permanently unavailable"), 0u);
  // The first failure after coming back is attempt 1 again.
  EXPECT_EQ(log.sink().count("Capture failed for window 5 (attempt 1)"), 2u);
}

TEST(CaptureLoop, EndsWhenItsQueueStopsWhetherItWaitsForRoomOrCaptures) {
  // Waiting for room: nobody takes frames, four fill the queue and the fifth waits. Capturing:
  // a distributor waits for frames while the stop comes in the middle of a capture.
  for (const bool waiting_for_room : {true, false}) {
    SCOPED_TRACE(waiting_for_room ? "waiting for room" : "capturing");
    vantrel::log::ScopedCapture log("vantrel_host=warn");
    vantrel::async::Runtime runtime{2};
    auto frames = std::make_shared<vantrel::async::Channel<CapturedFrame>>(runtime.executor(), 4);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> captures{0};
    std::atomic<bool> hold{!waiting_for_room};
    CaptureLoopParams params{std::chrono::milliseconds(1), 1000,
                             std::make_shared<CaptureList>(std::vector<std::uint64_t>{5}), frames,
                             [&](std::uint64_t) -> vantrel::Result<CapturedImage> {
                               if (++captures == 2) {
                                 while (hold) std::this_thread::sleep_for(1ms);
                               }
                               return CapturedImage{2, 2, std::vector<std::uint8_t>(16, 7)};
                             },
                             std::make_shared<vantrel::async::RealClock>(), stop};
    std::atomic<int> received{0};
    auto distributor_ended = std::make_shared<std::promise<void>>();
    if (!waiting_for_room) {
      vantrel::async::spawn(runtime.executor(), [frames, distributor_ended, &received]() -> vantrel::async::awaitable<void> {
        for (;;) {
          vantrel::async::error_code ec;
          co_await frames->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          if (ec) break;
          ++received;
        }
        distributor_ended->set_value();
      });
    }
    auto ended = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), run_capture_loop(params),
                                       boost::asio::use_future);
    ASSERT_TRUE(vantrel_test::eventually([&] { return captures.load() == (waiting_for_room ? 5 : 2); }));
    if (!waiting_for_room) {
      ASSERT_TRUE(vantrel_test::eventually([&] { return received.load() == 1; }));
    }
    ASSERT_EQ(ended.wait_for(50ms), std::future_status::timeout);

    stop_queue(*frames, *stop);
    hold = false;
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the capture task did not end";
    // It ends at its next send or, when the queue is already closed, at its next tick.
    EXPECT_LE(log.sink().count("WARN vantrel_host::streaming::manager: Frame channel closed, stopping capture"), 1u);
    if (!waiting_for_room) {
      EXPECT_EQ(distributor_ended->get_future().wait_for(10s), std::future_status::ready);
      EXPECT_EQ(received.load(), 1);  // the frame captured during the stop was not sent
    }
  }
}

// A window source whose images are written into the buffer it is handed.
class BufferWritingSource final : public vantrel_host::platform::WindowSource {
 public:
  bool fail = false;
  const std::uint8_t* last_buffer = nullptr;

  vantrel::Result<std::vector<vantrel_host::platform::WindowInfo>> enumerate_windows() override {
    return std::vector<vantrel_host::platform::WindowInfo>{};
  }
  vantrel::Result<CapturedImage> capture_window(std::uint64_t) override { return vantrel::Error("unused"); }
  vantrel::Result<vantrel_host::platform::WindowPosition> get_window_position(std::uint64_t) override {
    return vantrel::Error("unused");
  }
  vantrel::Status capture_window_into(std::uint64_t, CapturedImage& image) override {
    last_buffer = image.data.data();
    if (fail) return vantrel::Error("window gone");
    image.width = 4;
    image.height = 2;
    image.data.resize(32);
    std::fill(image.data.begin(), image.data.end(), 9);
    return {};
  }
};

TEST(CaptureLoop, CapturesOnlyWhatChangedAndQueuesOnlyNewPixels) {
  vantrel::log::ScopedCapture log("off");
  LoopRun loop({5, 6, 7});
  loop.store = std::make_shared<FrameStore>(FrameQualitySettings{}, loop.clock);
  loop.store->set_windows({5, 6, 7});
  loop.store->audience_joined();
  // 5: reported unchanged, and really so; 6: reported changed every time, pixels the same;
  // 7: reported unchanged, but its pixels change after 3 s (a change the platform missed).
  loop.changed = [](std::uint64_t id) -> vantrel::Result<bool> { return id == 6; };
  loop.pixel = [](std::uint64_t id, Clock::duration t) -> std::uint8_t { return id == 7 && t > 3s ? 9 : 7; };
  loop.run(12s);
  // Captured first, then again every 5 s in case a change went unreported.
  EXPECT_EQ(millis(loop.tries[5]), (std::vector<long>{0, 5000, 10000}));
  EXPECT_GE(loop.tries[6].size(), 120u) << "captured every tick";
  EXPECT_EQ(loop.queued[5], 1u);
  EXPECT_EQ(loop.queued[6], 1u) << "the same pixels are not queued again";
  EXPECT_EQ(loop.queued[7], 2u) << "the missed change is found at the next look";
}

// A platform that reports changes as they happen: an idle loop captures a change the moment it is
// reported, and a change right after a capture one frame interval after that capture.
TEST(CaptureLoop, CapturesAReportedChangeAtOnceAndAtMostOncePerInterval) {
  vantrel::log::ScopedCapture log("off");
  LoopRun loop({5});
  loop.store = std::make_shared<FrameStore>(FrameQualitySettings{}, loop.clock);
  loop.store->set_windows({5});
  loop.store->audience_joined();
  const std::vector<Clock::duration> changes = {1010ms, 1020ms, 3000ms};
  auto since = [&] { return loop.clock->now() - loop.start; };
  Clock::duration last_asked{};
  loop.changed = [&](std::uint64_t) -> vantrel::Result<bool> {
    const auto now = since();
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](auto t) { return t > last_asked && t <= now; });
    last_asked = now;
    return changed;
  };
  std::uint32_t waits = 0;
  loop.wait_for_change = [&](const std::vector<std::uint64_t>& ids, std::chrono::milliseconds timeout) {
    EXPECT_EQ(ids, std::vector<std::uint64_t>{5});
    ++waits;
    const auto now = since();
    for (auto t : changes) {
      if (t > last_asked && t <= now + timeout) {
        if (t > now) loop.clock->advance(t - now);
        return true;
      }
    }
    loop.clock->advance(timeout);
    return false;
  };
  loop.pixel = [&](std::uint64_t, Clock::duration t) -> std::uint8_t { return t >= 3000ms ? 3 : t >= 1100ms ? 2 : t >= 1000ms ? 1 : 0; };
  loop.run(4s);  // ends with the next capture after 4 s: the recheck 5 s after the last one
  EXPECT_EQ(millis(loop.tries[5]), (std::vector<long>{0, 1010, 1110, 3000, 8000}));
  EXPECT_GT(waits, 100u) << "an idle loop waits for reports rather than ticking";
}

TEST(CaptureLoop, CapturesNothingWhileNoClientWatches) {
  vantrel::log::ScopedCapture log("off");
  LoopRun loop({5});
  loop.store = std::make_shared<FrameStore>(FrameQualitySettings{}, loop.clock);
  loop.store->set_windows({5});
  // The loop only ends through a capture (the test closes the queue there): end it after 2 s.
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    loop.store->audience_joined();
  });
  loop.run(2s);
  closer.join();
  ASSERT_FALSE(loop.tries[5].empty());
  EXPECT_GT(loop.tries[5].front(), 0s) << "nothing was captured before a client watched";
}

TEST(CaptureIntoSpareBuffers, CapturesIntoAHandedBackBufferAndKeepsItWhenTheCaptureFails) {
  auto source = std::make_shared<BufferWritingSource>();
  auto buffers = std::make_shared<FrameBufferPool>();
  const CaptureFunction capture = capture_into_spare_buffers(source, buffers);

  // Nothing handed back yet: a new buffer.
  auto first = capture(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(source->last_buffer, nullptr);
  EXPECT_EQ(first->data, std::vector<std::uint8_t>(32, 9));

  // The distributor hands the frame's buffer back; the next image is written into it.
  const std::uint8_t* storage = first->data.data();
  buffers->give(std::move(first->data));
  auto second = capture(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(source->last_buffer, storage);
  EXPECT_EQ(second->data.data(), storage);
  EXPECT_EQ(buffers->spares(), 0u);

  // A failed capture keeps the buffer for the next one.
  buffers->give(std::move(second->data));
  source->fail = true;
  EXPECT_FALSE(capture(1));
  EXPECT_EQ(buffers->spares(), 1u);
  source->fail = false;
  EXPECT_EQ(capture(1)->data.data(), storage);
}

TEST(FrameBufferPool, KeepsAFewNonEmptyBuffers) {
  FrameBufferPool pool(2);
  EXPECT_TRUE(pool.take().empty());
  pool.give({});  // nothing to keep
  EXPECT_EQ(pool.spares(), 0u);
  for (int i = 0; i < 3; ++i) pool.give(std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(pool.spares(), 2u);  // the third was freed
  EXPECT_EQ(pool.take().size(), 8u);
  EXPECT_EQ(pool.take().size(), 8u);
  EXPECT_TRUE(pool.take().empty());
}

}  // namespace
