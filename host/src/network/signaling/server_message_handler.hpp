// Turns one message from the signaling server into the event the session driver sees, and
// logs it.
#pragma once

#include <optional>

#include "network/signaling/signaling_client.hpp"
#include "vantrel/shared/protocol.hpp"

namespace vantrel_host::network {

// `first_attempt`: whether the current connection is the client's first attempt, which decides
// between Registered and Reconnected.
std::optional<SignalingEvent> handle_server_message(vantrel_shared::protocol::ServerMessage message,
                                                    bool first_attempt);

}  // namespace vantrel_host::network
