/*
 * Keeps each captured window's latest frame under mutex_, hands it to senders and encodes it only
 * when asked. publish replaces a window's frame, gives it a new version and wakes the subscribers.
 * Senders list frames with latest_frames, then call encoded or refreshed for a given version,
 * which returns a cached encoding or encodes under encode_mutex_. The version guards every step: a
 * request naming an older version fails, and an encoding finished after its frame was replaced is
 * not cached. Encoding also feeds the per-quality size estimates used by expected_bytes, the
 * encoder health and penalty, and the periodic statistics.
 */
#include "streaming/frame_store.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "streaming/log.hpp"
#include "streaming/quality_tiers.hpp"
#include "streaming/wire_format.hpp"

namespace vantrel_host::streaming {
namespace {

using vantrel::Error;
using vantrel::async::Clock;
using namespace std::chrono_literals;

// Publications within the last 2 s count toward frame_rate.
constexpr auto kRateWindow = 2s;
// How fast the size of a window's frames at one quality follows the newest ones.
constexpr double kSizeSmoothing = 0.3;
// Without any frame encoded yet: about 1.2 bits per pixel at quality 75.
constexpr double kUnknownBytesPerPixel = 0.15;

// The message bytes of a JPEG of `jpeg_bytes`: every chunk adds its header.
double message_bytes(double jpeg_bytes) {
  // Example: a JPEG of 2.5 payloads needs 3 chunks, so 3 headers are added; even an empty JPEG
  // counts as one chunk.
  const double chunks = std::max(1.0, std::ceil(jpeg_bytes / static_cast<double>(kChunkPayloadSize)));
  return jpeg_bytes + chunks * static_cast<double>(kFrameChunkHeaderSize);
}

}  // namespace

FrameStore::FrameStore(FrameQualitySettings settings, std::shared_ptr<vantrel::async::TaskClock> clock,
                       EncodeFunction encode, std::shared_ptr<FrameBufferPool> buffers)
    : settings_(settings),
      clock_(std::move(clock)),
      buffers_(std::move(buffers)),
      encode_(std::move(encode)),
      stats_start_(clock_->now()) {
  // Without an injected encoder, the store's own JpegEncoder is used; like any encode_ call, it
  // runs under encode_mutex_.
  if (!encode_) {
    encode_ = [this](std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, int q,
                     bool full_chroma) { return encoder_.encode(rgba, width, height, q, full_chroma); };
  }
}

void FrameStore::set_windows(const std::vector<std::uint64_t>& window_ids) {
  std::lock_guard lock(mutex_);
  // Windows no longer captured lose their frame, encodings and size history; a window that returns
  // starts again with ordinal 0.
  captured_ = std::set<std::uint64_t>(window_ids.begin(), window_ids.end());
  std::erase_if(windows_, [&](const auto& entry) { return !captured_.contains(entry.first); });
}

bool FrameStore::has_audience() const {
  std::lock_guard lock(mutex_);
  // Both conditions must hold; the distributor drops frames while this is false.
  return audience_ > 0 && !paused_;
}

void FrameStore::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
  // Nothing captured before the pause is sent after it: every window is captured anew.
  if (paused) clear_frames();
}

bool FrameStore::holds_frame(std::uint64_t window_id) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window_id);
  return it != windows_.end() && it->second.frame != nullptr;
}

bool FrameStore::same_as_held(std::uint64_t window_id, std::uint32_t width, std::uint32_t height,
                              std::span<const std::uint8_t> rgba) const {
  std::shared_ptr<const CapturedFrame> held;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window_id);
    if (it == windows_.end() || !it->second.frame) return false;
    held = it->second.frame;
  }
  // The comparison runs outside mutex_; the shared_ptr copy keeps the held frame alive even if
  // publish replaces it meanwhile.
  return held->width == width && held->height == height && held->data.size() == rgba.size() &&
         std::memcmp(held->data.data(), rgba.data(), rgba.size()) == 0;
}

void FrameStore::publish(CapturedFrame frame) {
  const auto now = clock_->now();
  std::vector<std::shared_ptr<vantrel::async::WakeSignal>> wake;
  std::shared_ptr<const CapturedFrame> replaced;
  {
    std::lock_guard lock(mutex_);
    // Such a frame is dropped, and its buffer is freed with it rather than returned to the pool.
    if (paused_ || !captured_.contains(frame.window_id)) return;
    Window& window = windows_[frame.window_id];
    // version counts across all windows so latest_frames can order them; ordinal counts this
    // window only.
    window.info = FrameInfo{frame.window_id, next_version_++, ++window.ordinal, now};
    // This is the sequence number in this frame's chunk headers; refreshes draw further numbers
    // from the same counter.
    window.sequence = frame_seq_++;
    window.width = frame.width;
    window.height = frame.height;
    // Encodings and the refresh belong to the replaced frame; sizes are kept because they estimate
    // the window's next frames.
    window.encodings.clear();
    window.refresh.reset();
    // Timestamps older than kRateWindow are pruned here, so the deque holds about two seconds of
    // publications.
    window.published.push_back(now);
    while (!window.published.empty() && now - window.published.front() > kRateWindow) window.published.pop_front();
    // The replaced frame is released at the end of publish, after mutex_ is unlocked, unless a
    // sender still holds it.
    replaced = std::move(window.frame);
    auto pool = buffers_;
    // The deleter returns the pixel buffer to the pool once the last holder (the store, a sender
    // or a latest_image caller) lets go.
    window.frame = std::shared_ptr<const CapturedFrame>(new CapturedFrame(std::move(frame)), [pool](const CapturedFrame* f) {
      if (pool) pool->give(std::move(const_cast<CapturedFrame*>(f)->data));
      delete f;
    });
    // Expired subscribers are pruned while the live ones are collected.
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      if (auto signal = it->lock()) {
        wake.push_back(std::move(signal));
        ++it;
      } else {
        it = subscribers_.erase(it);
      }
    }
  }
  // Signals are notified after mutex_ is released, so the lock is not held while waking.
  for (const auto& signal : wake) signal->notify();
}

void FrameStore::subscribe(std::weak_ptr<vantrel::async::WakeSignal> wake) {
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::move(wake));
}

void FrameStore::audience_joined() {
  std::lock_guard lock(mutex_);
  ++audience_;
}

void FrameStore::audience_left() {
  std::lock_guard lock(mutex_);
  // An extra audience_left at zero is ignored rather than wrapping the count.
  if (audience_ > 0 && --audience_ == 0) clear_frames();
}

// Called with mutex_ held. Size estimates, versions and ordinals are kept.
void FrameStore::clear_frames() {
  for (auto& [id, window] : windows_) {
    window.frame.reset();
    window.encodings.clear();
    window.refresh.reset();
  }
}

std::vector<FrameInfo> FrameStore::latest_frames() const {
  std::vector<FrameInfo> frames;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, window] : windows_) {
      if (window.frame) frames.push_back(window.info);
    }
  }
  // Sorting happens outside the lock, by version, so the window published longest ago comes first.
  std::sort(frames.begin(), frames.end(), [](const FrameInfo& a, const FrameInfo& b) { return a.version < b.version; });
  return frames;
}

std::shared_ptr<const CapturedFrame> FrameStore::latest_image(std::uint64_t window_id) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window_id);
  return it == windows_.end() ? nullptr : it->second.frame;
}

double FrameStore::expected_bytes(std::uint64_t window_id, int quality) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window_id);
  if (it == windows_.end()) return 0;
  const Window& window = it->second;
  // The order of lookup: the measured size at this quality, else the nearest measured quality
  // scaled, else a guess from the pixel count.
  if (auto exact = window.sizes.find(quality); exact != window.sizes.end()) return exact->second;
  if (!window.sizes.empty()) {
    // The nearest quality measured, scaled by how sizes change between qualities.
    auto nearest = std::min_element(window.sizes.begin(), window.sizes.end(), [&](const auto& a, const auto& b) {
      return std::abs(a.first - quality) < std::abs(b.first - quality);
    });
    // Example: 40,000 bytes measured at 60, for an ask of 75, gives 40,000 ×
    // relative_jpeg_size(75) / relative_jpeg_size(60).
    return nearest->second * relative_jpeg_size(quality) / relative_jpeg_size(nearest->first);
  }
  // Example: a 1920×1080 window is guessed at 311,040 bytes times relative_jpeg_size(quality),
  // plus chunk headers.
  const double pixels = static_cast<double>(window.width) * window.height;
  return message_bytes(pixels * kUnknownBytesPerPixel * relative_jpeg_size(quality));
}

double FrameStore::frame_rate(std::uint64_t window_id) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window_id);
  if (it == windows_.end()) return 0;
  const auto now = clock_->now();
  const auto recent = std::count_if(it->second.published.begin(), it->second.published.end(),
                                    [&](Clock::time_point t) { return now - t <= kRateWindow; });
  // The deque is pruned only on publish, so it is counted again here; a window that stopped
  // changing then drops toward 0. Example: 30 publications in the last 2 s give 15 frames per
  // second.
  return static_cast<double>(recent) / std::chrono::duration<double>(kRateWindow).count();
}

std::int32_t FrameStore::quality_penalty() const {
  std::lock_guard lock(encode_mutex_);
  return quality_penalty_;
}

vantrel::Result<EncodedFrame> FrameStore::encoded(const FrameInfo& info, int quality) {
  return encoded_or_refreshed(info, quality, false);
}

vantrel::Result<EncodedFrame> FrameStore::refreshed(const FrameInfo& info, int quality) {
  return encoded_or_refreshed(info, quality, true);
}

std::shared_ptr<const EncodedFrame> FrameStore::cached(const Window& window, int quality, bool refresh) {
  if (refresh) return window.refresh && window.refresh->quality_asked == quality ? window.refresh : nullptr;
  auto it = window.encodings.find(quality);
  return it == window.encodings.end() ? nullptr : it->second;
}

vantrel::Result<EncodedFrame> FrameStore::encoded_or_refreshed(const FrameInfo& info, int quality, bool refresh) {
  std::shared_ptr<const CapturedFrame> frame;
  Window snapshot;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(info.window_id);
    // The request must name the current version of a held frame; a sender with an older FrameInfo
    // has to list the frames again.
    if (it == windows_.end() || !it->second.frame || it->second.info.version != info.version) {
      return Error("The frame was replaced by a newer one");
    }
    // A cache hit returns a copy of the shared encoding without touching the encoder.
    if (auto hit = cached(it->second, quality, refresh)) return *hit;
    // encode reads only the snapshot's info and sequence. mutex_ is released first because encode
    // takes encode_mutex_ and then mutex_, and taking them in the other order could deadlock.
    frame = it->second.frame;
    snapshot.info = it->second.info;
    snapshot.sequence = it->second.sequence;
  }
  return encode(snapshot, std::move(frame), quality, refresh);
}

vantrel::Result<EncodedFrame> FrameStore::encode(const Window& window, std::shared_ptr<const CapturedFrame> frame,
                                                 int quality, bool refresh) {
  // Only one encode runs at a time; this lock also guards health_, quality_penalty_ and the
  // statistics.
  std::lock_guard encoding(encode_mutex_);
  std::uint32_t sequence = window.sequence;
  {
    // Another client may have encoded it while this one waited.
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window.info.window_id);
    // This is checked again under encode_mutex_: clients asking for the same frame and quality
    // wait here and then share the first one's result.
    if (it != windows_.end() && it->second.info.version == window.info.version) {
      if (auto hit = cached(it->second, quality, refresh)) return *hit;
    }
    // A refresh is shown in place of the frame it repeats: it needs a newer number, and must not
    // come after a newer frame.
    if (refresh) {
      if (it == windows_.end() || it->second.info.version != window.info.version) {
        return Error("The frame was replaced by a newer one");
      }
      // The number is drawn under mutex_ from the counter publish uses, so any frame published
      // later gets a larger number than this refresh.
      sequence = frame_seq_++;
    }
  }
  // While backing off, requests fail at once without encoding.
  if (health_.backing_off(clock_->now())) return Error("The encoder is backing off after repeated failures");

  // Example: an ask of 80 with a penalty of 15 encodes at 65; an ask of 40 with a penalty of 15 is
  // held at a min_quality of 30.
  const int effective = std::max(static_cast<int>(settings_.min_quality), quality - quality_penalty_);
  auto jpeg = encode_(frame->data, frame->width, frame->height, effective, refresh);
  if (!jpeg) {
    kLog.error("Failed to compress frame: {}", jpeg.error().message());
    // This counts the failures before this one, so the penalty rises on the fourth failure in a
    // row, by 15 up to 50, at most once until a success clears quality_reduced.
    if (health_.consecutive_failures >= 3 && !health_.quality_reduced) {
      health_.quality_reduced = true;
      quality_penalty_ = std::min(quality_penalty_ + 15, 50);
      kLog.warn("Reducing encoder quality by {} due to repeated failures", quality_penalty_);
    }
    // From the fifth failure in a row, this also starts a back-off.
    health_.record_failure(clock_->now());
    return jpeg.error();
  }
  if (health_.consecutive_failures > 0) {
    kLog.info("Encoder recovered after {} failures", health_.consecutive_failures);
  }
  // Each success clears the back-off and gives back 5 penalty points.
  health_.record_success(quality_penalty_);

  FrameChunkHeader header;
  header.sequence = sequence;
  header.width = frame->width;
  header.height = frame->height;
  header.window_id = frame->window_id;
  // A capture time of 0 means none was recorded, so the wall clock at encode time is used.
  header.timestamp_ms = frame->captured_at_ms != 0 ? frame->captured_at_ms : wall_clock_millis();
  auto encoded = std::make_shared<EncodedFrame>();
  encoded->chunks = build_frame_chunks(header, *jpeg);
  for (const auto& chunk : encoded->chunks) encoded->bytes += chunk->size();
  encoded->sequence = sequence;
  encoded->quality = effective;
  encoded->quality_asked = quality;
  const std::size_t jpeg_bytes = jpeg->size();

  // first_encoding decides whether this counts as a new frame in the fps statistics; refreshes
  // never count, nor do further qualities of a frame already encoded.
  bool first_encoding = true;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window.info.window_id);
    // A refresh is cached only while its frame is still current, and it never updates the size
    // estimates.
    if (it != windows_.end() && refresh) {
      first_encoding = false;
      if (it->second.info.version == window.info.version) it->second.refresh = encoded;
    } else if (it != windows_.end()) {
      // Sizes are kept under the quality asked for, even when the frame was replaced meanwhile.
      // Example: an estimate of 10,000 and a new 20,000 give 13,000.
      double& size = it->second.sizes[quality];
      const double bytes = static_cast<double>(encoded->bytes);
      size = size == 0 ? bytes : size + kSizeSmoothing * (bytes - size);
      // The encoding is cached only for the version it was made from.
      if (it->second.info.version == window.info.version) {
        first_encoding = it->second.encodings.empty();
        it->second.encodings[quality] = encoded;
      }
    }
  }
  // The effective quality is recorded, so the logged qualities show any penalty.
  stats_qualities_.insert(effective);
  if (first_encoding) ++stats_frames_;
  log_statistics(*frame, *encoded, jpeg_bytes);
  return *encoded;
}

void FrameStore::log_statistics(const CapturedFrame& frame, const EncodedFrame& encoded, std::size_t jpeg_bytes) {
  const auto now = clock_->now();
  // Logging happens only when an encode finishes, at most once per 5 s; fps is the number of
  // frames since the last log divided by the seconds elapsed.
  if (now - stats_start_ < 5s) return;
  const double seconds = std::chrono::duration<double>(now - stats_start_).count();
  std::string quality_suffix;
  if (settings_.adaptive_quality && !stats_qualities_.empty()) {
    quality_suffix = fmt::format(" (quality: {})", fmt::join(stats_qualities_, "/"));
  }
  kLog.info("Streaming stats: {} fps, frame size {}x{}, jpeg size {} KB ({} chunks){}",
            static_cast<std::uint64_t>(static_cast<double>(stats_frames_) / seconds), frame.width, frame.height,
            jpeg_bytes / 1024, encoded.chunks.size(), quality_suffix);
  stats_frames_ = 0;
  stats_qualities_.clear();
  stats_start_ = now;
}

}  // namespace vantrel_host::streaming
