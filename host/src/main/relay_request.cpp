/*
 * Turns a relayed JSON payload into one alternative of RelayRequest without acting on it, and maps
 * each alternative to the limiter class it is charged against. Decoding first needs an object with
 * a string "type": anything else, or a type not listed, becomes Unknown. A known type lacking its
 * member, or having it of the wrong type, becomes Malformed. A media request is never Malformed;
 * its problems are carried as error text, since it is always answered.
 */
#include "main/relay_request.hpp"

#include <algorithm>
#include <cstdint>

namespace vantrel_host {
namespace {

using nlohmann::json;

// A "window_id" member that is a non-negative integer.
std::optional<std::uint64_t> window_id_of(const json& payload) {
  auto it = payload.find("window_id");
  // Floating numbers, strings and missing members are all rejected, even 7.0.
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  // Signed storage is accepted when non-negative: 7 gives 7, -1 gives nothing.
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

relay_request::MediaRequest media_request_of(const json& payload) {
  relay_request::MediaRequest request;
  auto version = payload.find("version");
  if (version == payload.end() || !version->is_number_integer() ||
      (version->is_number_integer() && !version->is_number_unsigned() && version->get<std::int64_t>() < 1) ||
      (version->is_number_unsigned() && version->get<std::uint64_t>() < 1)) {
    request.error = "A media request needs \"version\", an integer of at least 1";
    return request;
  }
  // Versions past the 32-bit range are clamped: 5000000000 becomes 4294967295.
  request.version = static_cast<std::uint32_t>(std::min<std::uint64_t>(version->get<std::uint64_t>(), UINT32_MAX));
  auto mode = payload.find("mode");
  // A bad mode sets the error but keeps the parsed version.
  if (mode != payload.end() && mode->is_string() && (*mode == "media" || *mode == "jpeg")) {
    request.media = *mode == "media";
  } else {
    request.error = "A media request needs \"mode\": \"media\" or \"jpeg\"";
  }
  return request;
}

}  // namespace

RelayRequest decode_relay_request(const json& payload) {
  if (!payload.is_object()) return relay_request::Unknown{};
  auto type = payload.find("type");
  if (type == payload.end() || !type->is_string()) return relay_request::Unknown{};
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "answer") {
    auto sdp = payload.find("sdp");
    if (sdp == payload.end() || !sdp->is_string()) return relay_request::Malformed{};
    return relay_request::Answer{sdp->get<std::string>()};
  }
  if (kind == "ice") {
    auto candidate = payload.find("candidate");
    if (candidate == payload.end()) return relay_request::Malformed{};
    // The candidate is kept whatever JSON type it has; its checks happen where it is added.
    return relay_request::Ice{*candidate};
  }
  if (kind == "input") {
    auto event = payload.find("event");
    if (event == payload.end()) return relay_request::Malformed{};
    return relay_request::Input{*event};
  }
  if (kind == "get_capture_windows") return relay_request::GetCaptureWindows{};
  if (kind == "get_stream_stats") return relay_request::GetStreamStats{};
  if (kind == "media_request") return media_request_of(payload);
  if (kind == "select_window" || kind == "deselect_window") {
    auto id = window_id_of(payload);
    if (!id) return relay_request::Malformed{};
    if (kind == "select_window") return relay_request::SelectWindow{*id};
    return relay_request::DeselectWindow{*id};
  }
  return relay_request::Unknown{};
}

std::optional<RequestKind> rate_class(const RelayRequest& request) {
  if (std::holds_alternative<relay_request::Answer>(request) || std::holds_alternative<relay_request::Ice>(request)) {
    return RequestKind::Negotiation;
  }
  if (std::holds_alternative<relay_request::Input>(request)) return RequestKind::Input;
  if (std::holds_alternative<relay_request::Unknown>(request) || std::holds_alternative<relay_request::Malformed>(request)) {
    return std::nullopt;
  }
  // Select, deselect, the capture list, statistics and media requests all share the Reply class.
  return RequestKind::Reply;
}

}  // namespace vantrel_host
