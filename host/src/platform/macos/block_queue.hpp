// Recorded audio blocks between the audio queue's callback thread and the recorder's reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace vantrel_host::platform::macos {

class BlockQueue {
 public:
  explicit BlockQueue(std::size_t capacity) : capacity_(capacity) {}

  // Copies the bytes in as one block without waiting for the reader; false (the block dropped)
  // when `capacity` blocks are waiting already. An empty block is not queued.
  bool offer(const void* bytes, std::size_t size);

  // Moves the oldest bytes into `out`: the rest of a block larger than `out` stays first in line.
  // Waits at most `timeout` for a block; returns the number of bytes written, 0 when none came.
  std::size_t take(std::span<std::uint8_t> out, std::chrono::milliseconds timeout);

  std::size_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<std::uint8_t>> blocks_;
  std::size_t front_offset_ = 0;  // bytes of the front block already taken
  std::size_t capacity_;
  std::size_t dropped_ = 0;
};

}  // namespace vantrel_host::platform::macos
