#include "streaming/frame_distributor.hpp"

#include <algorithm>

#include "streaming/log.hpp"
#include "streaming/wire_format.hpp"

namespace vantrel_host::streaming {

FrameDistributor::FrameDistributor(FrameQualitySettings settings,
                                   std::shared_ptr<SharedQuality> quality,
                                   std::shared_ptr<vantrel::async::TaskClock> clock,
                                   EncodeFunction encode,
                                   std::shared_ptr<FrameBufferPool> buffers)
    : settings_(settings),
      quality_(std::move(quality)),
      clock_(std::move(clock)),
      encode_(std::move(encode)),
      buffers_(std::move(buffers)),
      stats_start_(clock_->now()) {
  if (!encode_) {
    encode_ = [this](std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     int q) { return encoder_.encode(rgba, width, height, q); };
  }
}

int FrameDistributor::choose_quality() {
  int base = settings_.jpeg_quality;
  if (settings_.adaptive_quality) {
    std::unique_lock lock(quality_->mutex, std::try_to_lock);
    if (lock.owns_lock()) base = quality_->state.current_quality;
  }
  return std::max(static_cast<int>(settings_.min_quality), base - quality_penalty_);
}

namespace {

// Hands a frame's pixel buffer back to the capture side on every way out of `handle`.
struct BufferReturn {
  FrameBufferPool* pool;
  std::vector<std::uint8_t>& data;
  ~BufferReturn() {
    if (pool != nullptr) pool->give(std::move(data));
  }
};

}  // namespace

vantrel::async::awaitable<void> FrameDistributor::handle(CapturedFrame frame,
                                                         RecipientSource& recipients) {
  const BufferReturn give_back{buffers_.get(), frame.data};
  if (health_.backing_off(clock_->now())) co_return;
  if (co_await recipients.count_open() == 0) co_return;

  const int quality = choose_quality();
  auto jpeg = encode_(frame.data, frame.width, frame.height, quality);
  if (!jpeg) {
    kLog.error("Failed to compress frame: {}", jpeg.error().message());
    if (health_.consecutive_failures >= 3 && !health_.quality_reduced) {
      health_.quality_reduced = true;
      quality_penalty_ = std::min(quality_penalty_ + 15, 50);
      kLog.warn("Reducing encoder quality by {} due to repeated failures", quality_penalty_);
    }
    health_.record_failure(clock_->now());
    co_return;
  }
  if (health_.consecutive_failures > 0) {
    kLog.info("Encoder recovered after {} failures", health_.consecutive_failures);
  }
  health_.record_success(quality_penalty_);

  FrameChunkHeader header;
  header.sequence = frame_seq_;
  header.width = frame.width;
  header.height = frame.height;
  header.window_id = frame.window_id;
  header.timestamp_ms = wall_clock_millis();
  // The chunks are built once and shared by every client.
  const auto chunks = build_frame_chunks(header, *jpeg);
  const std::size_t jpeg_size = jpeg->size();

  co_await recipients.with_open([&](std::span<Recipient> open) {
    for (auto& recipient : open) {
      bool failed = false;
      for (const auto& chunk : chunks) {
        auto sent = recipient.send(chunk);
        if (!sent) {
          kLog.debug("Failed to send chunk to {}: {}", recipient.id, sent.error().message());
          failed = true;
          break;
        }
      }
      if (settings_.adaptive_quality) {
        std::unique_lock lock(quality_->mutex, std::try_to_lock);
        if (lock.owns_lock()) quality_->state.record_send(failed);
      }
    }

    ++frame_seq_;
    ++stats_frames_;
    if (settings_.adaptive_quality) {
      std::unique_lock lock(quality_->mutex, std::try_to_lock);
      if (lock.owns_lock()) {
        quality_->state.maybe_adjust(clock_->now(), settings_.min_quality, settings_.max_quality);
      }
    }

    const auto now = clock_->now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - stats_start_);
    if (elapsed.count() >= 5) {
      std::string quality_suffix;
      if (settings_.adaptive_quality) {
        std::unique_lock lock(quality_->mutex, std::try_to_lock);
        if (lock.owns_lock()) quality_suffix = fmt::format(" (quality: {})", quality_->state.current_quality);
      }
      const double seconds = std::chrono::duration<double>(now - stats_start_).count();
      kLog.info("Streaming stats: {} fps, frame size {}x{}, jpeg size {} KB ({} chunks){}",
                static_cast<std::uint64_t>(static_cast<double>(stats_frames_) / seconds),
                frame.width, frame.height, jpeg_size / 1024, chunks.size(), quality_suffix);
      stats_frames_ = 0;
      stats_start_ = now;
    }
  });
}

vantrel::async::awaitable<void> run_frame_distributor(
    std::shared_ptr<vantrel::async::Channel<CapturedFrame>> frames,
    std::shared_ptr<RecipientSource> recipients, std::shared_ptr<FrameDistributor> distributor) {
  for (;;) {
    vantrel::async::error_code ec;
    CapturedFrame frame = co_await frames->async_receive(
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    co_await distributor->handle(std::move(frame), *recipients);
  }
}

}  // namespace vantrel_host::streaming
