// What a client's sender needs of the captured frames: the latest frame of each window, the
// frame as chunk messages at a quality (encoded once per quality and shared by every client
// that takes it) or as a sharp refresh, and how large and how frequent a window's frames are.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "network/peer/peer_connection.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::streaming {

// A window's latest frame. `version` orders all frames as they were captured, across windows;
// `ordinal` counts the frames of this window; `published_at` tells how long the window has not
// changed since.
struct FrameInfo {
  std::uint64_t window_id = 0;
  std::uint64_t version = 0;
  std::uint64_t ordinal = 0;
  std::chrono::steady_clock::time_point published_at{};
  friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

// One frame as the messages of its chunks.
struct EncodedFrame {
  std::vector<network::Bytes> chunks;
  std::uint64_t bytes = 0;  // of all chunk messages, headers included
  std::uint32_t sequence = 0;
  int quality = 0;        // as encoded (after any penalty)
  int quality_asked = 0;  // as asked for
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The latest frame of every captured window, oldest first.
  virtual std::vector<FrameInfo> latest_frames() const = 0;
  // The frame as chunk messages at `quality`. Fails while the encoder is failing (then
  // `retry_after` says when to ask again) and when the frame is no longer held.
  virtual vantrel::Result<EncodedFrame> encoded(const FrameInfo& frame, int quality) = 0;
  // The frame once more, sharp: at `quality` with full colour (4:4:4), under a sequence number
  // newer than the frame's own, for a window that stopped changing. Encoded once per frame and
  // shared by every client; fails like `encoded`.
  virtual vantrel::Result<EncodedFrame> refreshed(const FrameInfo& frame, int quality) = 0;
  // The expected size of the window's next frame at `quality`, messages and headers included.
  virtual double expected_bytes(std::uint64_t window_id, int quality) const = 0;
  // Frames of the window captured per second lately.
  virtual double frame_rate(std::uint64_t window_id) const = 0;
};

}  // namespace vantrel_host::streaming
