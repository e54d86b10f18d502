// Converting X server images (32 bits per pixel, depth 24 or 32) to tightly packed RGBA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel_host::platform::x11 {

// Byte order of one pixel in the server's image: B, G, R, X for LSBFirst servers (the usual
// case), X, R, G, B for MSBFirst ones.
enum class PixelLayout : std::uint8_t { Bgrx, Xrgb };

// Writes width * height RGBA pixels (alpha 255) to `dst`, reading rows `src_stride` bytes apart.
void convert_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                     PixelLayout layout, std::uint8_t* dst);

}  // namespace vantrel_host::platform::x11
