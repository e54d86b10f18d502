// What a remote client asks of the host through the signaling relay: its SDP answer and ICE
// candidates, input for the shared window, and changes to the list of captured windows.
#pragma once

#include <nlohmann/json.hpp>

#include "main/session_state.hpp"

namespace vantrel_host {

// Handles one relayed payload to its end. Never fails: every problem is logged and the payload
// dropped.
vantrel::async::awaitable<void> handle_relay(RelayContext& context, ClientId from, nlohmann::json payload);

}  // namespace vantrel_host
