/*
 * Keeps window ids behind an async reader-writer lock: add and remove take the write side,
 * contains and snapshot the read side, and snapshot returns a copy so callers iterate it without
 * holding the lock.
 */
#include "streaming/capture_list.hpp"

#include <algorithm>

#include "streaming/log.hpp"

namespace vantrel_host::streaming {

vantrel::async::awaitable<bool> CaptureList::add(std::uint64_t window_id) {
  auto guard = co_await lock_.write();
  // The duplicate check and the append share one write lock, so two concurrent adds of one id
  // leave a single entry.
  if (std::find(ids_.begin(), ids_.end(), window_id) != ids_.end()) co_return false;
  ids_.push_back(window_id);
  kLog.info("Added window {} to capture (now {} windows)", window_id, ids_.size());
  co_return true;
}

vantrel::async::awaitable<bool> CaptureList::remove(std::uint64_t window_id) {
  auto guard = co_await lock_.write();
  const auto before = ids_.size();
  std::erase(ids_, window_id);
  // An unchanged size means the id was absent; nothing is logged then.
  if (ids_.size() == before) co_return false;
  kLog.info("Removed window {} from capture (now {} windows)", window_id, ids_.size());
  co_return true;
}

vantrel::async::awaitable<bool> CaptureList::contains(std::uint64_t window_id) {
  auto guard = co_await lock_.read();
  co_return std::find(ids_.begin(), ids_.end(), window_id) != ids_.end();
}

vantrel::async::awaitable<std::vector<std::uint64_t>> CaptureList::snapshot() {
  auto guard = co_await lock_.read();
  co_return ids_;
}

}  // namespace vantrel_host::streaming
