// Media mode's part of the relay: a client's `media_request`, and the new offer every client in
// media mode needs when the capture list changes. Each change goes out as a `media_mode`
// message (the tracks and their mids) followed by the offer that carries it, in the client's
// outbox lane, so the client knows which window a track shows before the track arrives.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "main/relay_request.hpp"
#include "main/session_state.hpp"

namespace vantrel_host {

// The version of media mode's messages that this host speaks.
inline constexpr std::uint32_t kMediaProtocolVersion = 1;

nlohmann::json offer_payload(const std::string& sdp);

vantrel::async::awaitable<void> handle_media_request(RelayContext& context, ClientId from,
                                                     relay_request::MediaRequest request);

// Brings the tracks of every client in media mode up to date with the capture list.
vantrel::async::awaitable<void> renegotiate_media_clients(RelayContext& context);

}  // namespace vantrel_host
