// Comparing a captured image with the pattern that vantrel-test-window paints.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "test_pattern.h"

namespace vantrel_test {

// The first pixel that differs from the pattern painted with `seed` (or from opaque alpha),
// as text for a failure message; nothing when every pixel matches.
inline std::optional<std::string> pattern_mismatch(std::uint32_t width, std::uint32_t height,
                                                   const std::uint8_t* rgba, unsigned seed) {
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * width + x) * 4;
      const std::uint32_t want = vantrel_test_pattern(x, y, seed);
      const std::uint32_t got = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      if (got != want || p[3] != 255) {
        return fmt::format("pixel ({}, {}) is {:06x} alpha {}, expected {:06x}", x, y, got, p[3], want);
      }
    }
  }
  return std::nullopt;
}

inline std::optional<std::string> pattern_mismatch(const vantrel_host::platform::CapturedImage& image, unsigned seed) {
  if (image.data.size() != std::size_t{image.width} * image.height * 4) {
    return fmt::format("{} bytes for {}x{}", image.data.size(), image.width, image.height);
  }
  return pattern_mismatch(image.width, image.height, image.data.data(), seed);
}

}  // namespace vantrel_test
