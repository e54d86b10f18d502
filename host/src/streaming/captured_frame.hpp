// One captured window image on its way from the capture task to the frame distributor.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel_host::streaming {

struct CapturedFrame {
  std::vector<std::uint8_t> data;  // RGBA, 4 bytes per pixel, rows top to bottom
  std::uint64_t window_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // When the image was captured, milliseconds since the Unix epoch (0: unknown, the time of
  // encoding stands in).
  std::uint64_t captured_at_ms = 0;
};

}  // namespace vantrel_host::streaming
