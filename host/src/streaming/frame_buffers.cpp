/*
 * A mutex-guarded stack of at most max_spares_ buffers, taken last in, first out.
 */
#include "streaming/frame_buffers.hpp"

namespace vantrel_host::streaming {

std::vector<std::uint8_t> FrameBufferPool::take() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(spares_.back());
  spares_.pop_back();
  return buffer;
}

void FrameBufferPool::give(std::vector<std::uint8_t> buffer) {
  // A buffer without capacity holds no memory worth reusing, so it is dropped before the lock is
  // taken.
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (spares_.size() < max_spares_) spares_.push_back(std::move(buffer));
}

std::size_t FrameBufferPool::spares() const {
  std::lock_guard lock(mutex_);
  return spares_.size();
}

}  // namespace vantrel_host::streaming
