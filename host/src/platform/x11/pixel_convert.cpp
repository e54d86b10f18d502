// Built with -O3 (see CMakeLists.txt): the loops below are written so that the compiler turns
// them into vector code, which makes a 1080p frame several times cheaper than at -O2.
#include "platform/x11/pixel_convert.hpp"

#include <bit>

namespace vantrel_host::platform::x11 {
namespace {

// A 32-bit word anywhere in a byte buffer: no alignment assumed, allowed to alias the bytes.
typedef std::uint32_t __attribute__((may_alias, aligned(1))) Word;

// One row, pixels as little-endian 32-bit words.
void row_bgrx(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::uint32_t width) {
  const Word* in = reinterpret_cast<const Word*>(src);
  Word* out = reinterpret_cast<Word*>(dst);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t p = in[x];
    out[x] = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
  }
}

void row_xrgb(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::uint32_t width) {
  const Word* in = reinterpret_cast<const Word*>(src);
  Word* out = reinterpret_cast<Word*>(dst);
  for (std::uint32_t x = 0; x < width; ++x) out[x] = (in[x] >> 8) | 0xff000000u;
}

void row_bytewise(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, PixelLayout layout) {
  const int r = layout == PixelLayout::Bgrx ? 2 : 1;
  const int g = layout == PixelLayout::Bgrx ? 1 : 2;
  const int b = layout == PixelLayout::Bgrx ? 0 : 3;
  for (std::uint32_t x = 0; x < width; ++x) {
    dst[4 * x] = src[4 * x + r];
    dst[4 * x + 1] = src[4 * x + g];
    dst[4 * x + 2] = src[4 * x + b];
    dst[4 * x + 3] = 0xff;
  }
}

}  // namespace

void convert_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                     PixelLayout layout, std::uint8_t* dst) {
  const std::size_t dst_stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* s = src + y * src_stride;
    std::uint8_t* d = dst + y * dst_stride;
    if constexpr (std::endian::native == std::endian::little) {
      if (layout == PixelLayout::Bgrx) {
        row_bgrx(s, d, width);
      } else {
        row_xrgb(s, d, width);
      }
    } else {
      row_bytewise(s, d, width, layout);
    }
  }
}

}  // namespace vantrel_host::platform::x11
