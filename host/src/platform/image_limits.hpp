// The largest window image the host handles. Far beyond any real display (an 8K screen is
// 7680x4320), and small enough that every buffer size derived from an image (RGBA bytes, the
// JPEG encoder's int-sized worst case) fits its type.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "vantrel/core/result.hpp"

namespace vantrel_host::platform {

inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 27;  // 134 Mpx, 512 MiB of RGBA

// An error for an image of this size that is empty or larger than the limits; success otherwise.
inline vantrel::Status check_image_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
      std::uint64_t{width} * height > kMaxImagePixels) {
    return vantrel::Error(fmt::format("Image size {}x{} is outside the supported range (1 to {} pixels a side, "
                                      "{} pixels in all)",
                                      width, height, kMaxImageSide, kMaxImagePixels));
  }
  return {};
}

}  // namespace vantrel_host::platform
