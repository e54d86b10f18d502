// Built with -O3 (see CMakeLists.txt): the row loop becomes vector code.
#include "platform/macos/pixel_rows.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantrel_host::platform::macos {
namespace {

// A 32-bit word anywhere in a byte buffer: no alignment assumed, allowed to alias the bytes.
typedef std::uint32_t __attribute__((may_alias, aligned(1))) Word;

void row(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::size_t pixels) {
  if constexpr (std::endian::native == std::endian::little) {
    const Word* in = reinterpret_cast<const Word*>(src);
    Word* out = reinterpret_cast<Word*>(dst);
    for (std::size_t x = 0; x < pixels; ++x) {
      const std::uint32_t p = in[x];  // bytes B, G, R, A
      out[x] = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
    }
  } else {
    for (std::size_t x = 0; x < pixels; ++x) {
      dst[4 * x] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x];
      dst[4 * x + 3] = src[4 * x + 3];
    }
  }
}

}  // namespace

void bgra_to_rgba(const std::uint8_t* src, std::size_t length, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* dst) {
  const std::size_t dst_stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* out = dst + y * dst_stride;
    std::size_t start = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(y), stride, &start)) start = length;
    // Whole pixels of this row inside the data: those whose last byte comes before `length`.
    const std::size_t available = start < length ? (length - start) / 4 : 0;
    const std::size_t pixels = std::min<std::size_t>(width, available);
    if (pixels > 0) row(src + start, out, pixels);
    std::memset(out + pixels * 4, 0, (width - pixels) * 4);
  }
}

}  // namespace vantrel_host::platform::macos
