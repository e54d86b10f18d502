// The server's output waiting to be written, all connections together, with a bound: when a
// connection's new output takes the total past it, the connection holding the most is shed
// (dropped), which gives its bytes back at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vantrel_signaling {

class SheddableQueue {
 public:
  virtual ~SheddableQueue() = default;
  virtual std::size_t queued_bytes() const = 0;
  // Drops the connection and releases what it had queued from the budget.
  virtual void shed() = 0;
};

class OutputBudget {
 public:
  explicit OutputBudget(std::size_t limit) : limit_(limit) {}

  void attach(const std::shared_ptr<SheddableQueue>& queue);
  void detach(const SheddableQueue* queue);

  // Counts `bytes` more; sheds the largest queue while the total is over the limit.
  void add(std::size_t bytes);
  void release(std::size_t bytes) { total_.fetch_sub(static_cast<long long>(bytes)); }
  std::size_t total() const { return static_cast<std::size_t>(std::max(0LL, total_.load())); }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  // Signed: a release may briefly come before the add it belongs to.
  std::atomic<long long> total_{0};
  std::mutex mutex_;
  std::unordered_map<const SheddableQueue*, std::weak_ptr<SheddableQueue>> queues_;
};

}  // namespace vantrel_signaling
