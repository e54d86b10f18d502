// Time as long-running tasks see it: the monotonic clock and sleeping. The runtime's clock is
// the real one; tests hand tasks a manual clock to walk through schedules of seconds or
// minutes at once.
#pragma once

#include <atomic>
#include <memory>

#include "vantrel/core/async.hpp"

namespace vantrel::async {

class TaskClock {
 public:
  virtual ~TaskClock() = default;
  virtual Clock::time_point now() const = 0;
  virtual awaitable<void> sleep_for(Clock::duration duration) = 0;
  awaitable<void> sleep_until(Clock::time_point deadline) {
    const auto current = now();
    if (deadline > current) co_await sleep_for(deadline - current);
  }
};

class RealClock final : public TaskClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  awaitable<void> sleep_for(Clock::duration duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

// Virtual time: sleeping advances it at once (after letting other ready tasks run).
class ManualClock final : public TaskClock {
 public:
  explicit ManualClock(Clock::time_point start = Clock::time_point{} + std::chrono::hours(1))
      : now_(start.time_since_epoch().count()) {}
  Clock::time_point now() const override {
    return Clock::time_point(Clock::duration(now_.load()));
  }
  void advance(Clock::duration duration) { now_.fetch_add(duration.count()); }
  awaitable<void> sleep_for(Clock::duration duration) override {
    advance(duration);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

 private:
  std::atomic<Clock::rep> now_;
};

}  // namespace vantrel::async
