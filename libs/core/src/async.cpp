#include "vantrel/core/async.hpp"

#include <exception>

#include "vantrel/core/log.hpp"
#include "vantrel/core/runtime.hpp"

namespace vantrel::async {
namespace {
const log::Logger kLog{"vantrel_host::runtime"};
}

void report_task_exception(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kLog.error("Task ended with an exception: {}", e.what());
  } catch (...) {
    kLog.error("Task ended with an unknown exception");
  }
}

Runtime::Runtime(unsigned threads) : Runtime(threads, [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

Runtime::Runtime(unsigned threads, const ThreadStarter& start_thread) : work_(context_.get_executor()) {
  // Two workers at least: one call that blocks a worker must not freeze every task.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.push_back(start_thread([this] { context_.run(); }));
    }
  } catch (...) {
    // The workers already started must be stopped and joined before the error leaves, or their
    // destruction would terminate the process.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace vantrel::async
