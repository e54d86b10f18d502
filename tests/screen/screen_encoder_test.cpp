// The screen encoder against libvpx's own decoder: a still window of coloured text comes out sharp
// in colour after its top-off (VP9 profile 1, 4:4:4), nothing is sent for a picture that stands
// still, and a small change costs a small frame.
#include <gtest/gtest.h>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <random>
#include <thread>

#include "api/video/i444_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_codec.h"
#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "network/peer/webrtc_screen_encoder.hpp"

namespace {

constexpr int kWidth = 320, kHeight = 240;

// Black, red, green and blue strokes one or two pixels wide on white: text, meters and plug-in
// labels as far as a codec can tell. BGRA bytes ("ARGB" to libyuv).
std::vector<std::uint8_t> coloured_text(unsigned seed) {
  std::vector<std::uint8_t> bgra(kWidth * kHeight * 4, 255);
  std::mt19937 random(seed);
  const std::uint8_t colours[4][3] = {{0, 0, 0}, {40, 40, 220}, {30, 160, 30}, {200, 60, 20}};  // B,G,R
  for (int line = 0; line < kHeight / 12; ++line) {
    for (int x = 4; x < kWidth - 8; x += 6) {
      if (random() % 5 == 0) continue;  // a space
      const auto& colour = colours[random() % 4];
      for (int stroke = 0; stroke < 4; ++stroke) {
        const int px = x + static_cast<int>(random() % 5), py = line * 12 + 2 + static_cast<int>(random() % 8);
        std::uint8_t* p = &bgra[(py * kWidth + px) * 4];
        p[0] = colour[0], p[1] = colour[1], p[2] = colour[2];
      }
    }
  }
  return bgra;
}

webrtc::VideoFrame frame_of(const std::vector<std::uint8_t>& bgra, std::uint32_t rtp_timestamp) {
  auto buffer = webrtc::I444Buffer::Create(kWidth, kHeight);
  libyuv::ARGBToI444(bgra.data(), kWidth * 4, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                     buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), kWidth, kHeight);
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(rtp_timestamp).build();
}

struct Collected : webrtc::EncodedImageCallback {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<bool> keys;
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    EXPECT_EQ(info->codecType, webrtc::kVideoCodecVP9);
    EXPECT_TRUE(info->codecSpecific.VP9.flexible_mode);
    frames.emplace_back(image.data(), image.data() + image.size());
    keys.push_back(image._frameType == webrtc::VideoFrameType::kVideoFrameKey);
    return Result(Result::OK);
  }
};

// Decodes frames with libvpx and compares the newest picture with the original.
struct Decoder {
  vpx_codec_ctx_t codec{};
  Decoder() { EXPECT_EQ(vpx_codec_dec_init(&codec, vpx_codec_vp9_dx(), nullptr, 0), VPX_CODEC_OK); }
  ~Decoder() { vpx_codec_destroy(&codec); }

  struct Psnr {
    double rgb = 0, luma = 0;
  };
  Psnr decode(const std::vector<std::uint8_t>& frame, const std::vector<std::uint8_t>& original_bgra) {
    EXPECT_EQ(vpx_codec_decode(&codec, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0), VPX_CODEC_OK);
    vpx_codec_iter_t iterator = nullptr;
    vpx_image_t* image = vpx_codec_get_frame(&codec, &iterator);
    if (image == nullptr) return {};
    EXPECT_EQ(image->fmt, VPX_IMG_FMT_I444);
    std::vector<std::uint8_t> bgra(kWidth * kHeight * 4);
    libyuv::I444ToARGB(image->planes[0], image->stride[0], image->planes[1], image->stride[1], image->planes[2],
                       image->stride[2], bgra.data(), kWidth * 4, kWidth, kHeight);
    double rgb_error = 0, luma_error = 0;
    for (int i = 0; i < kWidth * kHeight; ++i) {
      double luma_a = 0, luma_b = 0;
      const double weights[3] = {0.114, 0.587, 0.299};
      for (int c = 0; c < 3; ++c) {
        const double d = double(bgra[i * 4 + c]) - double(original_bgra[i * 4 + c]);
        rgb_error += d * d;
        luma_a += weights[c] * bgra[i * 4 + c];
        luma_b += weights[c] * original_bgra[i * 4 + c];
      }
      luma_error += (luma_a - luma_b) * (luma_a - luma_b);
    }
    auto psnr = [](double mse) { return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse); };
    return {psnr(rgb_error / (kWidth * kHeight * 3)), psnr(luma_error / (kWidth * kHeight))};
  }
};

TEST(ScreenEncoder, StillColouredTextIsToppedOffSharpAndThenCostsNothing) {
  auto encoder = vantrel_host::network::detail::make_screen_vp9_encoder(/*full_chroma=*/true);
  webrtc::VideoCodec settings;
  settings.codecType = webrtc::kVideoCodecVP9;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.startBitrate = 300;  // low: the key frame comes out coarse
  settings.maxBitrate = 2000;
  settings.maxFramerate = 30;
  settings.mode = webrtc::VideoCodecMode::kScreensharing;
  ASSERT_EQ(encoder->InitEncode(&settings, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)),
            0);
  Collected collected;
  encoder->RegisterEncodeCompleteCallback(&collected);
  Decoder decoder;

  const auto picture = coloured_text(1);
  std::uint32_t timestamp = 0;
  auto encode = [&](const std::vector<std::uint8_t>& bgra) {
    timestamp += 3000;
    const std::size_t before = collected.frames.size();
    EXPECT_EQ(encoder->Encode(frame_of(bgra, timestamp), nullptr), 0);
    return collected.frames.size() > before;
  };

  ASSERT_TRUE(encode(picture));
  ASSERT_TRUE(collected.keys[0]);
  const Decoder::Psnr first = decoder.decode(collected.frames[0], picture);
  // The same picture again, 30 times a second for 1 s (as the host's pump repeats a still one):
  // once it has settled the top-off comes, then nothing (the keep-alive is 2 s away).
  Decoder::Psnr last = first;
  int top_offs = 0, quiet_after = 0;
  for (int repeat = 0; repeat < 30; ++repeat) {
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    if (encode(picture)) {
      ++top_offs;
      quiet_after = 0;
      last = decoder.decode(collected.frames.back(), picture);
    } else {
      ++quiet_after;
    }
  }
  std::cout << "[ measured ] key frame " << collected.frames[0].size() << " bytes, RGB " << first.rgb << " dB, luma "
            << first.luma << " dB; after " << top_offs << " top-off frames: RGB " << last.rgb << " dB, luma "
            << last.luma << " dB" << std::endl;
  EXPECT_GE(top_offs, 1);
  EXPECT_GE(quiet_after, 10) << "the top-off ends";
  EXPECT_GE(last.rgb, 42.0);
  EXPECT_GE(last.luma, 48.0);
  EXPECT_FALSE(encode(picture)) << "a sharp still picture sends nothing";

  // One word changes: a frame much smaller than the key frame, and the decoder shows the change.
  auto changed = picture;
  for (int y = 100; y < 110; ++y) {
    for (int x = 50; x < 70; ++x) changed[(y * kWidth + x) * 4 + 1] = 0;
  }
  // The rate control may drop the change after the top-off's burst: the repeats carry it.
  bool sent = encode(changed);
  for (int repeat = 0; repeat < 30 && !sent; ++repeat) {
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    sent = encode(changed);
  }
  ASSERT_TRUE(sent);
  EXPECT_FALSE(collected.keys.back());
  EXPECT_LT(collected.frames.back().size(), collected.frames[0].size() / 4);
  const Decoder::Psnr after_change = decoder.decode(collected.frames.back(), changed);
  EXPECT_GE(after_change.luma, 30.0);
  encoder->Release();
}

}  // namespace
