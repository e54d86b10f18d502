// The library's sources behind `VideoFeed` and `AudioFeed` (private to the adapter).
#pragma once

#ifdef NDEBUG
#error "The WebRTC archive is built with its debug checks on: compile the adapter without NDEBUG"
#endif

#include <memory>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "network/peer/media_feed.hpp"

namespace vantrel_host::network::detail {

// A feed together with the library source its tracks are made from.
class WebrtcVideoFeed : public VideoFeed {
 public:
  virtual rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source() const = 0;
};
class WebrtcAudioFeed : public AudioFeed {
 public:
  virtual rtc::scoped_refptr<webrtc::AudioSourceInterface> source() const = 0;
};

std::shared_ptr<WebrtcVideoFeed> make_video_feed(std::uint64_t window_id);
std::shared_ptr<WebrtcAudioFeed> make_audio_feed();

}  // namespace vantrel_host::network::detail
