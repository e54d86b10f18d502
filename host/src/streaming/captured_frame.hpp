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
};

}  // namespace vantrel_host::streaming
