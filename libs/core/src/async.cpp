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

Runtime::Runtime(unsigned threads) : work_(context_.get_executor()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { context_.run(); });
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
