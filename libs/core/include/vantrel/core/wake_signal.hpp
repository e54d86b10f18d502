// Wakes one waiting task from any thread, with a deadline on the wait. A wake that finds no task
// waiting is kept for the next wait (several of them count as one). Unlike waiting on a channel
// and a timer together, abandoning the wait at its deadline loses nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "vantrel/core/async.hpp"

namespace vantrel::async {

class WakeSignal {
 public:
  WakeSignal() : state_(std::make_shared<State>()) {}

  void notify() {
    std::function<void(bool)> resume;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->waiter) {
        resume = std::exchange(state_->waiter, nullptr);
      } else {
        state_->pending = true;
      }
    }
    if (resume) resume(true);
  }

  // True when woken (also by a wake that came before the wait), false at the deadline. One task
  // waits at a time.
  awaitable<bool> wait_for(Clock::duration timeout) {
    {
      std::lock_guard lock(state_->mutex);
      if (std::exchange(state_->pending, false)) co_return true;
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, timeout);
    auto start = [state = state_, timer](auto handler) {
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto executor = asio::get_associated_executor(*shared);
      auto resume = [shared, executor](bool woken) {
        asio::post(executor, [shared, woken]() mutable { std::move (*shared)(woken); });
      };
      std::uint64_t id = 0;
      {
        std::unique_lock lock(state->mutex);
        if (std::exchange(state->pending, false)) {
          lock.unlock();
          resume(true);
          return;
        }
        id = ++state->generation;
        state->waiter = resume;
        state->waiter_id = id;
      }
      timer->async_wait([state, id](const error_code&) {
        std::function<void(bool)> expired;
        {
          std::lock_guard lock(state->mutex);
          if (state->waiter_id != id || !state->waiter) return;
          expired = std::exchange(state->waiter, nullptr);
        }
        expired(false);
      });
    };
    const bool woken = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        std::move(start), asio::use_awaitable);
    timer->cancel();
    co_return woken;
  }

 private:
  struct State {
    std::mutex mutex;
    bool pending = false;
    std::function<void(bool)> waiter;
    std::uint64_t waiter_id = 0;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::async
