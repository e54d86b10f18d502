// What a relayed payload from a client asks for, decoded without acting on it: the kinds the
// host knows ("answer", "ice", "input", "select_window", "deselect_window",
// "get_capture_windows", "get_stream_stats", "media_request") with the member each one needs.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "main/request_limiter.hpp"

namespace vantrel_host {

namespace relay_request {
struct Answer {
  std::string sdp;
};
struct Ice {
  nlohmann::json candidate;  // decoded by the peer connection's candidate rules
};
struct Input {
  nlohmann::json event;  // decoded only once the client's permission allows input
};
struct SelectWindow {
  std::uint64_t window_id;
};
struct DeselectWindow {
  std::uint64_t window_id;
};
struct GetCaptureWindows {};
struct GetStreamStats {};
// Media mode on or off. A request that cannot be served carries the reason in `error` (it gets
// an error reply rather than silence: the client waits for an answer).
struct MediaRequest {
  bool media = false;
  std::uint32_t version = 0;
  std::string error;
};
// Not an object, no "type" string, or a type the host does not know: worth a warning.
struct Unknown {};
// A known type whose member is missing or of the wrong type: dropped without a word.
struct Malformed {};
}  // namespace relay_request

using RelayRequest =
    std::variant<relay_request::Answer, relay_request::Ice, relay_request::Input, relay_request::SelectWindow,
                 relay_request::DeselectWindow, relay_request::GetCaptureWindows, relay_request::GetStreamStats,
                 relay_request::MediaRequest, relay_request::Unknown, relay_request::Malformed>;

RelayRequest decode_relay_request(const nlohmann::json& payload);

// The rate a request counts against; nothing for the two that make the host do nothing.
std::optional<RequestKind> rate_class(const RelayRequest& request);

}  // namespace vantrel_host
