// The library settings the host runs its media engine with (private to the adapter).
#pragma once

#ifdef NDEBUG
#error "The WebRTC archive is built with its debug checks on: compile the adapter without NDEBUG"
#endif

#include <string>

#include "api/field_trials_view.h"
#include "api/transport/field_trial_based_config.h"

namespace vantrel_host::network::detail {

// Every video packet of a key frame (and the next after a change) carries the playout-delay
// extension with min 0 / max `kPlayoutDelayMaxMs`: a receiver that honours it (Chromium) decodes
// and shows each picture as soon as it is complete, without a jitter buffer.
inline constexpr int kPlayoutDelayMaxMs = 100;

// The host's answers for the keys it sets; every other key as the process-wide defaults say.
class HostFieldTrials final : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(absl::string_view key) const override;

 private:
  webrtc::FieldTrialBasedConfig defaults_;
};

}  // namespace vantrel_host::network::detail
