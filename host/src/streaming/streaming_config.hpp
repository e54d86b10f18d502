// What a streaming session streams, fixed when its manager is created.
#pragma once

#include <cstdint>
#include <vector>

#include "network/peer/media_feed.hpp"
#include "vantrel/shared/ice.hpp"

namespace vantrel_host::streaming {

struct StreamingConfig {
  std::vector<std::uint64_t> window_ids;  // the capture list at start
  vantrel_shared::ice::IceConfig ice_config;
  std::uint32_t target_fps = 30;
  bool enable_audio = true;
  bool adaptive_quality = true;
  std::uint8_t jpeg_quality = 75;
  std::uint8_t min_quality = 30;
  std::uint8_t max_quality = 90;
  // Media mode: whether clients may ask for it, and how its tracks are encoded (the frame rate
  // cap is `target_fps`).
  bool media_enabled = true;
  // How many clients may be in media mode at once.
  std::uint32_t max_media_clients = 4;
  network::MediaSettings media;
};

}  // namespace vantrel_host::streaming
