// The video encoders of media mode (private to the adapter: includes library headers).
//
// VP9 goes through an encoder of our own over libvpx, made for windows rather than camera
// pictures: blocks that did not change cost nothing (libvpx's active map), a change goes out at
// once at the quality the link allows, and a picture that stands still is sent again block by
// block at a fine quantizer until it is sharp (see screen_blocks.hpp). With VP9 profile 1 it
// keeps the full colour resolution (4:4:4), so coloured text and thin coloured lines stay sharp
// too; profile 0 is 4:2:0 like every other codec. Every other codec comes from the library.
#pragma once

#ifdef NDEBUG
#error "The WebRTC archive is built with its debug checks on: compile the adapter without NDEBUG"
#endif

#include <memory>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace vantrel_host::network::detail {

// The library's encoders, with VP9 (profiles 0 and 1) replaced by the screen encoder and VP9
// profile 1 added to what the host can send.
std::unique_ptr<webrtc::VideoEncoderFactory> make_host_video_encoder_factory();

// The screen encoder alone; `full_chroma` selects VP9 profile 1 (4:4:4).
std::unique_ptr<webrtc::VideoEncoder> make_screen_vp9_encoder(bool full_chroma);

}  // namespace vantrel_host::network::detail
