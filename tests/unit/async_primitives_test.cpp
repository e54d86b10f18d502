#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "vantrel/core/runtime.hpp"

namespace {

using namespace vantrel::async;
using namespace std::chrono_literals;

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  Runtime runtime(2);
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> violated{false};
  std::atomic<int> done{0};
  constexpr int kTasks = 16;
  for (int t = 0; t < kTasks; ++t) {
    spawn(runtime.executor(), [&, t]() -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        if ((t + i) % 4 == 0) {
          auto guard = co_await lock.write();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) violated = true;
          writers.fetch_sub(1);
        } else {
          auto guard = co_await lock.read();
          readers.fetch_add(1);
          if (writers.load() != 0) violated = true;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          readers.fetch_sub(1);
        }
      }
      done.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done.load() < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_FALSE(violated.load());
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
  AsyncRwLock lock;
  auto first = lock.try_read();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.try_write());
  EXPECT_TRUE(lock.try_read());  // no writer waiting yet: readers share
  Runtime runtime(1);
  std::atomic<bool> wrote{false};
  spawn(runtime.executor(), [&]() -> awaitable<void> {
    auto guard = co_await lock.write();
    wrote = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wrote.load());
  EXPECT_FALSE(lock.try_read());  // the queued writer comes first
  first.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(lock.try_write());
}

TEST(PeriodicTick, FirstTickAtOnceAndMissedPeriodsDelivered) {
  Runtime runtime(1);
  runtime.block_on([]() -> awaitable<void> {
    PeriodicTick tick(co_await asio::this_coro::executor, 50ms);
    const auto created = tick.deadline();
    EXPECT_TRUE(tick.ready());  // the first tick is due at creation
    co_await tick.tick();
    std::this_thread::sleep_for(130ms);  // a handler that runs past two due times
    // Both missed periods are delivered without waiting, on the original schedule.
    EXPECT_TRUE(tick.ready());
    EXPECT_EQ(tick.deadline() - created, 50ms);
    co_await tick.tick();
    EXPECT_TRUE(tick.ready());
    EXPECT_EQ(tick.deadline() - created, 100ms);
    co_await tick.tick();
    EXPECT_EQ(tick.deadline() - created, 150ms);
    co_await tick.tick();  // waits for the 150 ms mark
    EXPECT_GE(Clock::now(), created + 150ms);
  }());
}

TEST(TaskCounter, WaitIdleCompletesWhenTheLastTaskEnds) {
  Runtime runtime(2);
  auto counter = std::make_shared<TaskCounter>();
  for (int i = 0; i < 3; ++i) {
    spawn(runtime.executor(), [token = TaskCounter::start(counter), i]() -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20 * (i + 1)));
      co_await timer.async_wait(asio::use_awaitable);
    });
  }
  EXPECT_EQ(counter->running(), 3u);
  runtime.block_on(counter->wait_idle());
  EXPECT_EQ(counter->running(), 0u);
}

// A machine that cannot start every worker: the runtime stops the ones it started and reports
// the failure (main then prints "Failed building the Runtime"), instead of the process being
// terminated by a joinable thread's destruction.
TEST(Runtime, HasTwoWorkersAtLeastAndReportsAWorkerThatCannotStart) {
  EXPECT_GE(Runtime().worker_count(), 2u);
  int started = 0;
  auto third_fails = [&](std::function<void()> body) {
    if (++started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  EXPECT_THROW(Runtime(4, third_fails), std::system_error);
  EXPECT_EQ(started, 3);
}

}  // namespace
