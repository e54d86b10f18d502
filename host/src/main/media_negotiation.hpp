// Media mode's part of the relay: a client's `media_request`, and the messages that carry media
// mode to a client. The offers themselves are made by the negotiator (negotiator.hpp): each
// change goes out as a `media_mode` message (the tracks and their mids) followed by the offer that
// carries it, as one unit in the client's outbox lane, so the client knows which window a track
// shows before the track arrives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/relay_request.hpp"
#include "main/session_state.hpp"
#include "network/peer/media_feed.hpp"

namespace vantrel_host {

// The version of media mode's messages that this host speaks.
inline constexpr std::uint32_t kMediaProtocolVersion = 1;

nlohmann::json offer_payload(const std::string& sdp);
// The `media_mode` reply that announces the tracks of the offer after it.
nlohmann::json media_mode_payload(std::uint64_t input_window_id, const network::MediaSettings& settings, bool media,
                                  const std::vector<network::MediaTrack>& tracks);
// A refused or failed request; `media` is the mode the client stays in.
nlohmann::json media_error_payload(bool media, std::string error);

// Answers refusals at once; a request that can be served is handed to the negotiator, whose
// offer carries the reply.
vantrel::async::awaitable<void> handle_media_request(RelayContext& context, ClientId from,
                                                     relay_request::MediaRequest request);

}  // namespace vantrel_host
