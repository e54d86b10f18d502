// The Opus parameters of an SDP answer. The receiver states in its answer what it wants to
// receive; browsers answer with mono Opus at the library's default bitrate. For music the host
// sets, in the answer it applies, what it will send: stereo, a fixed bitrate, in-band FEC and no
// discontinuous transmission. Packets stay at 20 ms: the capture hands over 20 ms blocks, so a
// packet leaves as soon as its block arrives, and every WebRTC stack plays them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel_host::network {

struct OpusAnswerSettings {
  std::uint32_t bitrate_bps = 160000;
};

// The answer with every Opus payload's a=fmtp parameters set (added when missing; other
// parameters kept). An answer without Opus comes back unchanged. Line ends are kept as they are.
std::string tune_opus_answer(std::string_view sdp, const OpusAnswerSettings& settings);

}  // namespace vantrel_host::network
