/*
 * Tests tune_opus_answer, which rewrites only the fmtp line of the Opus payload type in an SDP
 * answer. It keeps minptime first and then writes stereo, sprop-stereo, the configured
 * maxaveragebitrate, useinbandfec and usedtx in a fixed order. If the answer has no fmtp line for
 * Opus, it inserts one right after the rtpmap. Other payloads, other sections and answers without
 * Opus come back unchanged, and running it a second time changes nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "network/peer/opus_answer.hpp"

namespace {

using vantrel_host::network::OpusAnswerSettings;
using vantrel_host::network::tune_opus_answer;

// A browser's answer: data channel first, then Opus with its usual parameters, and a video
// section that must not be touched.
const std::string kAnswer =
    "v=0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
    "a=mid:1\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1;stereo=0\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=mid:2\r\n"
    "a=rtpmap:96 VP8/90000\r\n";

TEST(OpusAnswer, SetsMusicParametersOnOpusOnly) {
  const std::string tuned = tune_opus_answer(kAnswer, OpusAnswerSettings{192000});
  EXPECT_NE(tuned.find("a=fmtp:111 minptime=10;stereo=1;sprop-stereo=1;maxaveragebitrate=192000;"
                       "useinbandfec=1;usedtx=0\r\n"),
            std::string::npos)
      << tuned;
  EXPECT_NE(tuned.find("a=fmtp:63 111/111\r\n"), std::string::npos);
  // Only the Opus fmtp line may change. The three new parameters each bring their own ';', and
  // stereo=0 becomes stereo=1 of the same length. Any other change anywhere, such as in the red or
  // video sections, would break this length equality.
  EXPECT_EQ(tuned.size(), kAnswer.size() + std::string("sprop-stereo=1;maxaveragebitrate=192000;usedtx=0;").size() -
                              std::string("stereo=0").size() + std::string("stereo=1").size());
  // Applying it twice changes nothing more.
  EXPECT_EQ(tune_opus_answer(tuned, OpusAnswerSettings{192000}), tuned);
}

// The rtpmap here spells the codec as upper-case OPUS and uses bare \n line endings. The test
// expects the match to ignore case and the inserted line to copy the input's line ending.
TEST(OpusAnswer, AddsAMissingFmtpAndLeavesAnswersWithoutOpusAlone) {
  const std::string bare =
      "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 109\na=rtpmap:109 OPUS/48000/2\na=ptime:20\n";
  const std::string tuned = tune_opus_answer(bare, OpusAnswerSettings{128000});
  // The new fmtp sits directly under the rtpmap, before a=ptime, and has no minptime because there
  // was none to keep.
  EXPECT_EQ(tuned,
            "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 109\na=rtpmap:109 OPUS/48000/2\n"
            "a=fmtp:109 stereo=1;sprop-stereo=1;maxaveragebitrate=128000;useinbandfec=1;usedtx=0\n"
            "a=ptime:20\n");
  const std::string data_only = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
  // With default settings and no audio section, the input must come back byte for byte.
  EXPECT_EQ(tune_opus_answer(data_only, OpusAnswerSettings{}), data_only);
}

}  // namespace
