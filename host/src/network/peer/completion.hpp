// Completing an awaiting coroutine from a thread that is not its own (a WebRTC library thread, a
// name lookup thread): the result is posted to the coroutine's executor, so the coroutine goes on
// on its own strand and never on the thread that completed it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::network::detail {

namespace asio = vantrel::async::asio;

// A copyable one-shot completion for a handler of signature void(T). Only the first call counts.
// When the last copy goes away uncompleted (the library dropped the callback that held it), the
// coroutine is resumed with `abandoned`, so it never waits forever.
template <class T>
class Completion {
 public:
  template <class Handler>
  static Completion from(Handler&& handler, T abandoned) {
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto executor = asio::get_associated_executor(*shared);
    Completion completion;
    completion.state_ = std::make_shared<State>();
    completion.state_->abandoned = std::move(abandoned);
    completion.state_->resume = [shared, executor](T value) mutable {
      asio::post(executor, [shared, value = std::move(value)]() mutable {
        std::move (*shared)(std::move(value));
      });
    };
    return completion;
  }

  void operator()(T value) const { state_->complete(std::move(value)); }

 private:
  struct State {
    std::mutex mutex;
    std::function<void(T)> resume;
    std::optional<T> abandoned;

    void complete(T value) {
      std::function<void(T)> resume_now;
      {
        std::lock_guard lock(mutex);
        resume_now = std::exchange(resume, nullptr);
      }
      if (resume_now) resume_now(std::move(value));
    }
    ~State() {
      if (resume && abandoned) resume(std::move(*abandoned));
    }
  };
  std::shared_ptr<State> state_;
};

// Starts an operation that completes through a `Completion<T>`; the result is awaited.
// `start` runs on the calling thread, inside the suspension of the coroutine.
//
// GCC 12 destroys temporaries of a co_await expression twice: callers pass `start` as a named
// local (moved), never as a lambda written inside the co_await.
template <class T, class Start>
vantrel::async::awaitable<T> await_completion(Start start, T abandoned) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [start = std::move(start), abandoned = std::move(abandoned)](auto handler) mutable {
        start(Completion<T>::from(std::move(handler), std::move(abandoned)));
      },
      asio::use_awaitable);
}

}  // namespace vantrel_host::network::detail
