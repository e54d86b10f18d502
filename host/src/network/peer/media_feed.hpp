// Raw media the host hands to its clients' WebRTC tracks, and what a connection in media mode
// carries. A feed is created once (one per window, one for the audio) and shared by every
// client's track: it converts each picture once, and each client's encoder takes it from there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel_host::network {

// The pictures of one window. `push` may be called from any thread, one call at a time.
class VideoFeed {
 public:
  virtual ~VideoFeed() = default;
  virtual std::uint64_t window_id() const = 0;
  // An RGBA image (4 bytes per pixel, rows top to bottom, no padding). Images of an odd size
  // are cut to the even size below it (the encoders' 4:2:0 needs even sizes). False when the
  // picture could not be taken now (every buffer of the window is still being encoded): the
  // caller pushes it, or a newer one, again soon.
  virtual bool push_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) = 0;
  // Whether some client's encoder asked for a picture since the last push (a new client, or a
  // lost key frame): the caller should push the window's current image even if it is unchanged.
  virtual bool refresh_wanted() = 0;
};

// The host's audio: 48 kHz interleaved float samples, in blocks of any multiple of 10 ms.
class AudioFeed {
 public:
  virtual ~AudioFeed() = default;
  // Blocks that are not a multiple of 10 ms or of another format are dropped (false).
  virtual bool push_float(std::span<const float> interleaved, std::uint32_t sample_rate,
                          std::uint32_t channels) = 0;
};

enum class VideoCodec : std::uint8_t { Vp8, Vp9, H264 };
std::string_view name(VideoCodec codec);  // "VP8", "VP9", "H264"

struct MediaSettings {
  std::uint32_t max_video_kbps = 4000;  // per client and window; the link's estimate rules below it
  std::uint32_t max_fps = 30;
  std::uint32_t audio_kbps = 160;
  VideoCodec preferred_codec = VideoCodec::Vp9;
};

// The tracks a connection in media mode should carry: exactly these windows, and the audio when
// `audio` is set. An empty selection stops every track.
struct MediaSelection {
  std::vector<std::shared_ptr<VideoFeed>> video;
  std::shared_ptr<AudioFeed> audio;
  MediaSettings settings;
  bool ice_restart = false;  // the offer also restarts ICE
};

// One track of an offer: "video" (with its window) or "audio", and the mid of its media section.
struct MediaTrack {
  std::string kind;
  std::string mid;
  std::optional<std::uint64_t> window_id;
};

struct MediaOffer {
  std::string sdp;
  std::vector<MediaTrack> tracks;
};

}  // namespace vantrel_host::network
