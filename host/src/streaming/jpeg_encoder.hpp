// Baseline JFIF JPEG encoding of RGBA images: standard tables scaled by the usual quality rule,
// all three components sampled 1x1, except below quality 40, where the two chroma components
// are sampled 2x2 (4:2:0): at such qualities their detail is gone anyway, and the frames of
// coloured content are a quarter smaller, which is what a slow link needs. The RGBA buffer is
// read as it is (no copy to drop alpha).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/core/result.hpp"

namespace vantrel_host::streaming {

// The lowest quality that keeps full chroma resolution.
inline constexpr int kFullChromaQuality = 40;

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Quality is clamped to 1..100. `rgba` must hold at least width * height * 4 bytes, else the
  // error is "Failed to create image buffer". With `full_chroma`, the chroma keeps its full
  // resolution at any quality. The returned bytes stay valid until the next call.
  vantrel::Result<std::span<const std::uint8_t>> encode(std::span<const std::uint8_t> rgba,
                                                        std::uint32_t width, std::uint32_t height,
                                                        int quality, bool full_chroma = false);

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long buffer_size_ = 0;
};

}  // namespace vantrel_host::streaming
