#include "network/peer/webrtc_media_sources.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/notifier.h"
#include "api/video/i444_buffer.h"
#include "api/video/video_frame.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "media/base/video_broadcaster.h"
#include "rtc_base/time_utils.h"

namespace vantrel_host::network::detail {
namespace {

// One window's pictures for every track made from it. Each track's encoder is a sink here; the
// library's encoders drop pictures above their frame rate and bitrate themselves. A window that
// does not change sends nothing new, so a new encoder (a client's new track) or one that lost its
// reference picture asks for the current picture, which the feed's owner then pushes again; the
// owner also repeats a still picture for the screen encoder to refine.
//
// The source states no frame-rate constraints: with a minimum of 0 the library would put its
// encoders in their zero-hertz screen-share mode, which holds every picture back for one frame
// interval before encoding it.
class WindowVideoSource : public webrtc::Notifier<webrtc::VideoTrackSourceInterface> {
 public:

  // Screen content: encoders keep the resolution and lower the frame rate first.
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool GetStats(Stats*) override { return false; }
  bool SupportsEncodedOutput() const override { return false; }
  void GenerateKeyFrame() override { refresh_wanted_.store(true); }
  void AddEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
  void RemoveEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
  void RequestRefreshFrame() override { refresh_wanted_.store(true); }

  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override {
    broadcaster_.AddOrUpdateSink(sink, wants);
    refresh_wanted_.store(true);
  }
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override {
    broadcaster_.RemoveSink(sink);
    // Nobody watches the window any more: its pictures' memory goes back (buffers still being
    // encoded are freed when their encoder lets go).
    if (!broadcaster_.frame_wanted()) {
      std::lock_guard lock(pool_mutex_);
      pool_.Release();
      argb_ = {};
    }
  }
  void ProcessConstraints(const webrtc::VideoTrackSourceConstraints& constraints) override {
    broadcaster_.ProcessConstraints(constraints);
  }

  bool take_refresh_request() { return refresh_wanted_.exchange(false); }

  // False when every pooled buffer is still being encoded: the picture was not taken.
  bool push(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    const int even_width = static_cast<int>(width & ~1u);
    const int even_height = static_cast<int>(height & ~1u);
    if (even_width == 0 || even_height == 0 || rgba.size() < std::size_t{width} * height * 4) return true;
    if (!broadcaster_.frame_wanted()) return true;  // no encoder takes pictures now
    std::lock_guard lock(pool_mutex_);
    rtc::scoped_refptr<webrtc::I444Buffer> buffer = pool_.CreateI444Buffer(even_width, even_height);
    if (!buffer) return false;
    // Full colour resolution (4:4:4): the screen encoder keeps it; the others halve it themselves.
    // libyuv names formats by their order in a little-endian word: bytes R,G,B,A are "ABGR", and
    // its 4:4:4 conversion reads B,G,R,A ("ARGB").
    const int row_bytes = even_width * 4;
    argb_.resize(static_cast<std::size_t>(row_bytes) * static_cast<std::size_t>(even_height));
    libyuv::ABGRToARGB(rgba.data(), static_cast<int>(width * 4), argb_.data(), row_bytes, even_width, even_height);
    libyuv::ARGBToI444(argb_.data(), row_bytes, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                       buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), even_width, even_height);
    broadcaster_.OnFrame(webrtc::VideoFrame::Builder()
                             .set_video_frame_buffer(buffer)
                             .set_timestamp_us(rtc::TimeMicros())
                             .set_rotation(webrtc::kVideoRotation_0)
                             .build());
    return true;
  }

 private:
  rtc::VideoBroadcaster broadcaster_;  // thread-safe: sinks change on library threads
  std::mutex pool_mutex_;  // one picture at a time through the pool; sinks leave on library threads
  // Buffers go back to the pool when every encoder has let go of the picture.
  webrtc::VideoFrameBufferPool pool_{/*zero_initialize=*/false, /*max_number_of_buffers=*/8};
  std::vector<std::uint8_t> argb_;  // the picture in the byte order the conversion reads
  std::atomic<bool> refresh_wanted_{true};
};

class VideoFeedImpl final : public WebrtcVideoFeed {
 public:
  explicit VideoFeedImpl(std::uint64_t window_id)
      : window_id_(window_id), source_(rtc::make_ref_counted<WindowVideoSource>()) {}

  std::uint64_t window_id() const override { return window_id_; }
  bool push_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) override {
    return source_->push(rgba, width, height);
  }
  bool refresh_wanted() override { return source_->take_refresh_request(); }
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source() const override { return source_; }

 private:
  std::uint64_t window_id_;
  rtc::scoped_refptr<WindowVideoSource> source_;
};

// The host's audio for every audio track. Each track's send stream is a sink that takes 10 ms of
// 16-bit samples at a time; nothing of the library's audio processing runs on it.
class HostAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint32_t kChannels = 2;
  static constexpr std::size_t kFramesPer10Ms = kSampleRate / 100;

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  const cricket::AudioOptions options() const override {
    cricket::AudioOptions options;
    options.echo_cancellation = false;
    options.auto_gain_control = false;
    options.noise_suppression = false;
    options.highpass_filter = false;
    return options;
  }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
  }
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }

  bool push(std::span<const float> interleaved, std::uint32_t sample_rate, std::uint32_t channels) {
    const std::size_t chunk = kFramesPer10Ms * kChannels;
    if (sample_rate != kSampleRate || channels != kChannels || interleaved.empty() ||
        interleaved.size() % chunk != 0) {
      return false;
    }
    std::lock_guard lock(mutex_);
    if (sinks_.empty()) return true;
    pcm_.resize(interleaved.size());
    std::transform(interleaved.begin(), interleaved.end(), pcm_.begin(), [](float sample) {
      const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
      return static_cast<std::int16_t>(std::lrint(scaled));
    });
    for (std::size_t offset = 0; offset < pcm_.size(); offset += chunk) {
      for (auto* sink : sinks_) {
        sink->OnData(pcm_.data() + offset, 16, static_cast<int>(kSampleRate), kChannels, kFramesPer10Ms);
      }
    }
    return true;
  }

 private:
  std::mutex mutex_;  // sinks come and go on the library's threads while blocks arrive
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
  std::vector<std::int16_t> pcm_;
};

class AudioFeedImpl final : public WebrtcAudioFeed {
 public:
  AudioFeedImpl() : source_(rtc::make_ref_counted<HostAudioSource>()) {}
  bool push_float(std::span<const float> interleaved, std::uint32_t sample_rate, std::uint32_t channels) override {
    return source_->push(interleaved, sample_rate, channels);
  }
  rtc::scoped_refptr<webrtc::AudioSourceInterface> source() const override { return source_; }

 private:
  rtc::scoped_refptr<HostAudioSource> source_;
};

}  // namespace

std::shared_ptr<WebrtcVideoFeed> make_video_feed(std::uint64_t window_id) {
  return std::make_shared<VideoFeedImpl>(window_id);
}
std::shared_ptr<WebrtcAudioFeed> make_audio_feed() { return std::make_shared<AudioFeedImpl>(); }

}  // namespace vantrel_host::network::detail
