// The frame distributor: encodes each captured frame as JPEG at the adaptive quality, cuts it
// into chunks and sends every chunk to every client whose data channel is open. It watches its
// encoder (penalty and back-off after repeated failures) and logs statistics every 5 seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "streaming/adaptive_quality.hpp"
#include "streaming/captured_frame.hpp"
#include "streaming/encoder_health.hpp"
#include "streaming/frame_buffers.hpp"
#include "streaming/jpeg_encoder.hpp"
#include "streaming/peer_table.hpp"
#include "vantrel/core/task_clock.hpp"

namespace vantrel_host::streaming {

// Shared with the manager; the distributor only ever tries the mutex.
struct SharedQuality {
  std::mutex mutex;
  AdaptiveQualityState state;
};

struct FrameQualitySettings {
  std::uint8_t jpeg_quality = 75;
  std::uint8_t min_quality = 30;
  std::uint8_t max_quality = 90;
  bool adaptive_quality = true;
};

class FrameDistributor {
 public:
  // `encode` stands in for the JPEG encoder where a test needs encoder failures.
  using EncodeFunction = std::function<vantrel::Result<std::span<const std::uint8_t>>(
      std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, int quality)>;

  // With `buffers`, every frame's pixel buffer goes back there once the frame is handled.
  FrameDistributor(FrameQualitySettings settings, std::shared_ptr<SharedQuality> quality,
                   std::shared_ptr<vantrel::async::TaskClock> clock, EncodeFunction encode = {},
                   std::shared_ptr<FrameBufferPool> buffers = nullptr);

  // Handles one frame: drop, encode, send, account.
  vantrel::async::awaitable<void> handle(CapturedFrame frame, RecipientSource& recipients);

  std::uint32_t frame_sequence() const { return frame_seq_; }
  std::int32_t quality_penalty() const { return quality_penalty_; }
  const EncoderHealth& health() const { return health_; }

 private:
  int choose_quality();

  FrameQualitySettings settings_;
  std::shared_ptr<SharedQuality> quality_;
  std::shared_ptr<vantrel::async::TaskClock> clock_;
  JpegEncoder encoder_;
  EncodeFunction encode_;
  std::shared_ptr<FrameBufferPool> buffers_;
  std::uint32_t frame_seq_ = 0;
  std::uint64_t stats_frames_ = 0;
  vantrel::async::Clock::time_point stats_start_;
  std::int32_t quality_penalty_ = 0;
  EncoderHealth health_;
};

// Takes frames off the queue until it is closed.
vantrel::async::awaitable<void> run_frame_distributor(
    std::shared_ptr<vantrel::async::Channel<CapturedFrame>> frames,
    std::shared_ptr<RecipientSource> recipients, std::shared_ptr<FrameDistributor> distributor);

}  // namespace vantrel_host::streaming
