// The multi-threaded runtime: one io_context run by a pool of worker threads.
#pragma once

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "vantrel/core/async.hpp"

namespace vantrel::async {

class Runtime {
 public:
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // `threads` 0 means one worker per logical processor, two at least. Throws (std::system_error)
  // when a worker thread cannot be started, after stopping the ones that were.
  explicit Runtime(unsigned threads = 0);
  // As above, with the threads started by `start_thread` (tests make it fail).
  Runtime(unsigned threads, const ThreadStarter& start_thread);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `task` on a strand of the runtime and blocks the calling thread until it completes.
  template <class T>
  T block_on(awaitable<T> task) {
    auto future = asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future);
    return future.get();
  }

  // Stops the workers; pending tasks are destroyed with the runtime.
  void shutdown();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace vantrel::async
