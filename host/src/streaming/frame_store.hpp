// The latest captured frame of every window, between the capture task and the clients' senders.
// Each client takes from here what its link can carry: the newest frame of a window replaces the
// one before it, so a client that skips frames always gets the newest next. A frame is encoded
// only when a client takes it, at that client's quality, and at most once per quality; a window
// that stopped changing is encoded once more, sharp, when a client asks for its refresh.
//
// It also watches the encoder (after repeated failures quality is lowered by a penalty and
// encoding backs off), keeps the frame sizes per quality that the clients' quality choice
// needs, and writes the streaming statistics every 5 seconds.
//
// Thread-safe: the capture task publishes, the clients' senders take, on any threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "streaming/captured_frame.hpp"
#include "streaming/encoder_health.hpp"
#include "streaming/frame_buffers.hpp"
#include "streaming/frame_source.hpp"
#include "streaming/jpeg_encoder.hpp"
#include "vantrel/core/task_clock.hpp"
#include "vantrel/core/wake_signal.hpp"

namespace vantrel_host::streaming {

struct FrameQualitySettings {
  std::uint8_t jpeg_quality = 75;
  std::uint8_t min_quality = 30;
  std::uint8_t max_quality = 90;
  bool adaptive_quality = true;
};

class FrameStore final : public FrameSource {
 public:
  // `encode` stands in for the JPEG encoder where a test needs encoder failures.
  using EncodeFunction = std::function<vantrel::Result<std::span<const std::uint8_t>>(
      std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, int quality,
      bool full_chroma)>;

  // With `buffers`, a frame's pixel buffer goes back there once no one holds the frame.
  FrameStore(FrameQualitySettings settings, std::shared_ptr<vantrel::async::TaskClock> clock,
             EncodeFunction encode = {}, std::shared_ptr<FrameBufferPool> buffers = nullptr);

  // --- the capture side ---

  // The windows being captured: frames of other windows are let go and not taken any more.
  void set_windows(const std::vector<std::uint64_t>& window_ids);
  // Whether some client's data channel is open and sharing is not paused: otherwise nothing
  // needs capturing.
  bool has_audience() const;
  // While paused no frame is kept or handed out, and the frames held are let go.
  void set_paused(bool paused);
  // Whether a frame of the window is held (else it must be captured even if unchanged).
  bool holds_frame(std::uint64_t window_id) const;
  // Whether the image is the held frame of its window, pixel for pixel.
  bool same_as_held(std::uint64_t window_id, std::uint32_t width, std::uint32_t height,
                    std::span<const std::uint8_t> rgba) const;
  // Keeps the frame as its window's latest (a window not being captured is ignored) and wakes
  // every client.
  void publish(CapturedFrame frame);

  // --- the clients' side ---

  // `wake` is notified whenever a frame is published; held weakly.
  void subscribe(std::weak_ptr<vantrel::async::WakeSignal> wake);
  // A client's channel opened or closed. When none is open, the held frames are let go: a client
  // that comes later gets frames captured for it.
  void audience_joined();
  void audience_left();

  std::vector<FrameInfo> latest_frames() const override;
  // The window's latest image itself (for media mode's video feeds); null when none is held.
  std::shared_ptr<const CapturedFrame> latest_image(std::uint64_t window_id) const;
  vantrel::Result<EncodedFrame> encoded(const FrameInfo& frame, int quality) override;
  vantrel::Result<EncodedFrame> refreshed(const FrameInfo& frame, int quality) override;
  double expected_bytes(std::uint64_t window_id, int quality) const override;
  double frame_rate(std::uint64_t window_id) const override;

  // The quality penalty after encoder trouble (0 to 50).
  std::int32_t quality_penalty() const;
  const FrameQualitySettings& settings() const { return settings_; }

 private:
  struct Window {
    std::shared_ptr<const CapturedFrame> frame;  // the latest, if held
    FrameInfo info;
    std::uint32_t sequence = 0;
    std::map<int, std::shared_ptr<const EncodedFrame>> encodings;
    std::shared_ptr<const EncodedFrame> refresh;  // of this frame, once asked for
    std::map<int, double> sizes;  // smoothed message bytes per quality asked for
    std::deque<vantrel::async::Clock::time_point> published;
    std::uint64_t ordinal = 0;
    std::uint32_t width = 0, height = 0;
  };

  // A refresh is encoded with full chroma and gets a sequence number of its own.
  vantrel::Result<EncodedFrame> encode(const Window& window, std::shared_ptr<const CapturedFrame> frame,
                                       int quality, bool refresh);
  vantrel::Result<EncodedFrame> encoded_or_refreshed(const FrameInfo& frame, int quality, bool refresh);
  // What is cached for the request, if anything. Called with `mutex_` held.
  static std::shared_ptr<const EncodedFrame> cached(const Window& window, int quality, bool refresh);
  void log_statistics(const CapturedFrame& frame, const EncodedFrame& encoded, std::size_t jpeg_bytes);
  void clear_frames();

  FrameQualitySettings settings_;
  std::shared_ptr<vantrel::async::TaskClock> clock_;
  std::shared_ptr<FrameBufferPool> buffers_;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Window> windows_;
  std::set<std::uint64_t> captured_;
  std::uint64_t next_version_ = 1;
  std::uint32_t frame_seq_ = 0;
  std::size_t audience_ = 0;
  bool paused_ = false;
  std::vector<std::weak_ptr<vantrel::async::WakeSignal>> subscribers_;

  // Encoding, one frame at a time.
  mutable std::mutex encode_mutex_;
  JpegEncoder encoder_;
  EncodeFunction encode_;
  EncoderHealth health_;
  std::int32_t quality_penalty_ = 0;
  std::uint64_t stats_frames_ = 0;
  std::set<int> stats_qualities_;
  vantrel::async::Clock::time_point stats_start_;
};

}  // namespace vantrel_host::streaming
