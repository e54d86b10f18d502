// Spare image buffers between the frame distributor and the capture task. The distributor hands
// back each frame's pixel buffer once it is done with it, and the capture task captures the next
// image into it: a steady stream cycles through the same few buffers instead of allocating and
// zero-filling megabytes for every frame (and faulting the fresh pages in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vantrel_host::streaming {

class FrameBufferPool {
 public:
  explicit FrameBufferPool(std::size_t max_spares = 2) : max_spares_(max_spares) {}

  // A spare buffer (its old contents, any size), or an empty one when none is kept.
  std::vector<std::uint8_t> take();
  // Keeps the buffer for a later capture, or frees it when enough are kept already.
  void give(std::vector<std::uint8_t> buffer);

  std::size_t spares() const;

 private:
  mutable std::mutex mutex_;
  std::size_t max_spares_;
  std::vector<std::vector<std::uint8_t>> spares_;
};

}  // namespace vantrel_host::streaming
