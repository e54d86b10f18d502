/*
 * Answers the library's setting lookups: the playout-delay key gets the host's fixed bounds, every
 * other key the defaults.
 */
#include "network/peer/webrtc_field_trials.hpp"

#include <fmt/format.h>

namespace vantrel_host::network::detail {

std::string HostFieldTrials::Lookup(absl::string_view key) const {
  // With kPlayoutDelayMaxMs at 100 this yields "min_ms:0,max_ms:100".
  if (key == "WebRTC-ForceSendPlayoutDelay") return fmt::format("min_ms:0,max_ms:{}", kPlayoutDelayMaxMs);
  return defaults_.Lookup(key);
}

}  // namespace vantrel_host::network::detail
