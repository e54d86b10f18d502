// The windows being captured, shared by every client: one list, no duplicates, behind an
// asynchronous reader-writer lock.
#pragma once

#include <cstdint>
#include <vector>

#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

class CaptureList {
 public:
  explicit CaptureList(std::vector<std::uint64_t> initial) : ids_(std::move(initial)) {}

  // True when the id was appended, false when it was already there.
  vantrel::async::awaitable<bool> add(std::uint64_t window_id);
  // True when the list shrank (every occurrence is removed).
  vantrel::async::awaitable<bool> remove(std::uint64_t window_id);
  vantrel::async::awaitable<bool> contains(std::uint64_t window_id);
  vantrel::async::awaitable<std::vector<std::uint64_t>> snapshot();

 private:
  vantrel::async::AsyncRwLock lock_;
  std::vector<std::uint64_t> ids_;
};

}  // namespace vantrel_host::streaming
