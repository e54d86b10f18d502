// The window server's images (4 bytes per pixel in blue, green, red, alpha order, rows
// `stride` bytes apart) to tightly packed RGBA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel_host::platform::macos {

// Writes width * height RGBA pixels to `dst`, alpha copied as it is. A pixel whose four bytes
// do not all lie within the `length` bytes of `src` is written as transparent black, so a
// short image yields a whole picture instead of a read past its end.
void bgra_to_rgba(const std::uint8_t* src, std::size_t length, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* dst);

}  // namespace vantrel_host::platform::macos
