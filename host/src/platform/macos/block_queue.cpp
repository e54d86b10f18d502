/*
 * A bounded FIFO of byte blocks between a producer thread, which offers copies, and one reader,
 * which takes them in pieces. One mutex and a condition variable guard it. A full queue refuses
 * new blocks and counts them, and front_offset_ lets a block larger than the reader's span be
 * handed out over several takes.
 */
#include "platform/macos/block_queue.hpp"

#include <algorithm>
#include <cstring>

namespace vantrel_host::platform::macos {

bool BlockQueue::offer(const void* bytes, std::size_t size) {
  if (size == 0) return false;
  {
    std::lock_guard lock(mutex_);
    if (blocks_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    blocks_.emplace_back(begin, begin + size);
  }
  arrived_.notify_one();
  return true;
}

std::size_t BlockQueue::take(std::span<std::uint8_t> out, std::chrono::milliseconds timeout) {
  if (out.empty()) return 0;
  std::unique_lock lock(mutex_);
  // Returns 0 when no block arrives within the timeout; an empty span also returns 0 without
  // waiting.
  if (!arrived_.wait_for(lock, timeout, [this] { return !blocks_.empty(); })) return 0;
  const std::vector<std::uint8_t>& front = blocks_.front();
  // For example, a 960-byte block read through 512-byte spans yields 512, then 448, and only then
  // the next block.
  const std::size_t n = std::min(out.size(), front.size() - front_offset_);
  std::memcpy(out.data(), front.data() + front_offset_, n);
  front_offset_ += n;
  if (front_offset_ == front.size()) {
    blocks_.pop_front();
    front_offset_ = 0;
  }
  return n;
}

std::size_t BlockQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace vantrel_host::platform::macos
