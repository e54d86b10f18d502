#include "output_budget.hpp"

namespace vantrel_signaling {

void OutputBudget::attach(const std::shared_ptr<SheddableQueue>& queue) {
  std::lock_guard lock(mutex_);
  queues_.emplace(queue.get(), queue);
}

void OutputBudget::detach(const SheddableQueue* queue) {
  std::lock_guard lock(mutex_);
  queues_.erase(queue);
}

void OutputBudget::add(std::size_t bytes) {
  total_.fetch_add(static_cast<long long>(bytes));
  // Each round sheds one queue; a few rounds make room for any one message.
  for (std::size_t rounds = 0; total_.load() > static_cast<long long>(limit_) && rounds < 64; ++rounds) {
    std::shared_ptr<SheddableQueue> largest;
    std::size_t largest_bytes = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [raw, weak] : queues_) {
        const std::size_t queued = raw->queued_bytes();
        if (queued <= largest_bytes) continue;
        if (auto queue = weak.lock()) {
          largest = std::move(queue);
          largest_bytes = queued;
        }
      }
    }
    if (!largest) return;
    largest->shed();  // outside the lock: shedding releases through this budget
  }
}

}  // namespace vantrel_signaling
