// One recorded block of host audio.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vantrel_host::audio {

struct AudioFrame {
  // The samples exactly as recorded: 32-bit float, little-endian, channels interleaved. Shared
  // and never changed, so every client's message can refer to the same bytes.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  // Sample frames recorded by this capture before this block (blocks dropped on the way count
  // too, so a gap in the positions shows where audio was lost).
  std::uint64_t position = 0;
  // Sample frames in `data`.
  std::uint32_t frame_count = 0;
};

}  // namespace vantrel_host::audio
