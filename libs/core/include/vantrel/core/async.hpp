// The asynchronous runtime's building blocks: Asio with C++20 coroutines, bounded channels,
// strand-per-task spawning, and a few primitives Asio lacks (asynchronous mutex and
// reader-writer lock, a periodic tick that delivers missed periods, a task counter).
//
// Rules that keep the runtime sound with several worker threads:
// - every coroutine is spawned on its own strand (`spawn`);
// - no blocking lock is held across a `co_await`; use `AsyncMutex`/`AsyncRwLock`;
// - `Channel::close()` discards buffered values: where a consumer must drain a queue before it
//   ends, send an explicit end value instead. close() does not wake senders waiting for room.
// - Asio 1.81: once a pending receive on a buffered channel has been cancelled (for example by
//   a parallel group whose other operation won), the channel stops buffering: try_send fails and
//   async_send waits for a receiver. Wait on buffered channels only where that is harmless, or
//   feed a one-slot channel from a pump.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace vantrel::async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

template <class T>
using awaitable = asio::awaitable<T>;

// A bounded multi-producer multi-consumer queue, safe to use from any thread.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;

// Logs an exception that escaped a detached task (a programming error) instead of losing it.
void report_task_exception(std::exception_ptr error) noexcept;

// Starts `task` on a fresh strand of `executor`, detached.
template <class Awaitable>
void spawn(const Executor& executor, Awaitable&& task) {
  asio::co_spawn(asio::make_strand(executor), std::forward<Awaitable>(task),
                 [](std::exception_ptr error) {
                   if (error) report_task_exception(error);
                 });
}

namespace detail {
// Completes `handler` with `value` on the handler's own executor (so that the coroutine it
// resumes continues on its strand), from whatever thread computed the value.
template <class Handler, class Value>
void complete_on_own_executor(std::shared_ptr<Handler> handler, Value value) {
  auto resume_on = asio::get_associated_executor(*handler);
  asio::post(resume_on, [handler, value = std::move(value)]() mutable { std::move(*handler)(std::move(value)); });
}
}  // namespace detail

// Runs `work` (a blocking call) on `executor`, a thread kept for such calls, and resumes the
// calling coroutine on its own executor with the result, so that the runtime's workers never
// wait on it.
template <class Work>
auto run_blocking(const Executor& executor, Work work) -> awaitable<std::invoke_result_t<Work&>> {
  using Value = std::invoke_result_t<Work&>;
  auto start = [executor, work = std::move(work)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(executor, [shared, work = std::move(work)]() mutable { detail::complete_on_own_executor(shared, work()); });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Value)>(std::move(start), asio::use_awaitable);
}

// Resumes a coroutine later from another thread: the stored completion handler is posted to
// its own executor (so the coroutine continues on its strand).
class Resumer {
 public:
  template <class Handler>
  static Resumer from(Handler&& handler) {
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto executor = asio::get_associated_executor(*shared);
    Resumer r;
    r.resume_ = [shared, executor]() mutable {
      asio::post(executor, [shared]() mutable { std::move (*shared)(); });
    };
    return r;
  }
  void operator()() { resume_(); }

 private:
  std::function<void()> resume_;
};

// Runs `work` on a thread of its own and resumes the caller with its result, so that a call
// that may block for seconds (opening a sound server's stream, say) never holds up a worker of
// the runtime. `work` must own (or share) everything it touches: it may outlive the caller.
// Where no thread can be started, `work` runs on the caller's thread.
template <class Work>
auto on_own_thread(Work work) -> awaitable<std::invoke_result_t<Work&>> {
  using Value = std::invoke_result_t<Work&>;
  // The result travels in the completion: nothing of the caller's frame is shared with the
  // thread, which may outlive it.
  auto start = [work = std::move(work)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto finish = [shared, shared_work = std::make_shared<Work>(std::move(work))]() {
      detail::complete_on_own_executor(shared, (*shared_work)());
    };
    try {
      std::thread(finish).detach();
    } catch (const std::system_error&) {
      finish();
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Value)>(std::move(start), asio::use_awaitable);
}

// An asynchronous reader-writer lock with first-come-first-served fairness: a waiting writer
// holds back readers that arrive after it. Guards unlock on destruction and may be released on
// any thread.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(false);
    }

   private:
    AsyncRwLock* lock_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(true);
    }

   private:
    AsyncRwLock* lock_ = nullptr;
  };

  awaitable<ReadGuard> read() {
    co_await acquire(false);
    co_return ReadGuard(this);
  }
  awaitable<WriteGuard> write() {
    co_await acquire(true);
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!try_take(false)) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!try_take(true)) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  bool can_take_locked(bool write) const {
    if (writer_ || !waiters_.empty()) return false;
    return !write || readers_ == 0;
  }
  void take_locked(bool write) {
    if (write) {
      writer_ = true;
    } else {
      ++readers_;
    }
  }
  bool try_take(bool write) {
    std::lock_guard lock(mutex_);
    if (!can_take_locked(write)) return false;
    take_locked(write);
    return true;
  }

  awaitable<void> acquire(bool write) {
    if (try_take(write)) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, write](auto handler) {
          std::unique_lock lock(mutex_);
          Resumer resumer = Resumer::from(std::move(handler));
          if (can_take_locked(write)) {
            take_locked(write);
            lock.unlock();
            resumer();
            return;
          }
          waiters_.push_back({write, std::move(resumer)});
        },
        asio::use_awaitable);
  }

  void release(bool write) {
    std::deque<Resumer> granted;
    {
      std::lock_guard lock(mutex_);
      if (write) {
        writer_ = false;
      } else {
        --readers_;
      }
      while (!waiters_.empty()) {
        Waiter& front = waiters_.front();
        if (front.write) {
          if (writer_ || readers_ != 0) break;
          writer_ = true;
          granted.push_back(std::move(front.resume));
          waiters_.pop_front();
          break;
        }
        if (writer_) break;
        ++readers_;
        granted.push_back(std::move(front.resume));
        waiters_.pop_front();
      }
    }
    for (auto& resume : granted) resume();
  }

  struct Waiter {
    bool write;
    Resumer resume;
  };
  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// An asynchronous mutex: a reader-writer lock used only for writing.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::WriteGuard;
  awaitable<Guard> lock() { return lock_.write(); }
  std::optional<Guard> try_lock() { return lock_.try_write(); }

 private:
  AsyncRwLock lock_;
};

// A periodic tick whose first tick is due at creation. When the consumer falls behind, every
// missed period is still delivered, one after another, and the schedule keeps its phase.
class PeriodicTick {
 public:
  PeriodicTick(const Executor& executor, Clock::duration period)
      : timer_(executor), period_(period), next_(Clock::now()) {}

  bool ready() const { return Clock::now() >= next_; }
  Clock::time_point deadline() const { return next_; }
  void consume() { next_ += period_; }

  // A timer armed for the next deadline, for waiting alongside other sources.
  asio::steady_timer& armed_timer() {
    timer_.expires_at(next_);
    return timer_;
  }

  awaitable<void> tick() {
    if (!ready()) {
      error_code ec;
      co_await armed_timer().async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    consume();
  }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

// Counts running tasks so an owner can wait until all of them have ended.
class TaskCounter {
 public:
  class Token {
   public:
    explicit Token(std::shared_ptr<TaskCounter> counter) : counter_(std::move(counter)) {}
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) noexcept = default;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      if (counter_) counter_->finish();
    }

   private:
    std::shared_ptr<TaskCounter> counter_;
  };

  static Token start(const std::shared_ptr<TaskCounter>& counter) {
    {
      std::lock_guard lock(counter->mutex_);
      ++counter->running_;
    }
    return Token(counter);
  }

  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  // Completes once no task is running.
  awaitable<void> wait_idle() {
    {
      std::lock_guard lock(mutex_);
      if (running_ == 0) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          Resumer resumer = Resumer::from(std::move(handler));
          if (running_ == 0) {
            lock.unlock();
            resumer();
            return;
          }
          idle_waiters_.push_back(std::move(resumer));
        },
        asio::use_awaitable);
  }

 private:
  void finish() {
    std::deque<Resumer> waiters;
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0) waiters.swap(idle_waiters_);
    }
    for (auto& w : waiters) w();
  }

  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<Resumer> idle_waiters_;
};

}  // namespace vantrel::async
