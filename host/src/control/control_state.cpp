/*
 * Maps between the page's three access names and the shared permission levels, turns a
 * ControlState snapshot into the JSON the page reads, and builds the browser viewer's address from
 * the signaling server's URL and a session id.
 */
#include "control/control_state.hpp"

#include <cmath>

namespace vantrel_host::control {

using nlohmann::json;
using vantrel_shared::types::PermissionLevel;

// Values outside the three enumerators fall through the switch and are named "block".
std::string_view name(AppAccess access) {
  switch (access) {
    case AppAccess::Allow: return "allow";
    case AppAccess::Observe: return "observe";
    case AppAccess::Block: return "block";
  }
  return "block";
}

std::optional<AppAccess> parse_app_access(std::string_view text) {
  if (text == "allow") return AppAccess::Allow;
  if (text == "observe") return AppAccess::Observe;
  if (text == "block") return AppAccess::Block;
  return std::nullopt;
}

// Observe and MixControl both become Observe, so level_of(access_of(MixControl)) gives Observe and
// the MixControl level is lost on a round trip.
AppAccess access_of(PermissionLevel level) {
  switch (level) {
    case PermissionLevel::Interact: return AppAccess::Allow;
    case PermissionLevel::Observe:
    case PermissionLevel::MixControl: return AppAccess::Observe;
    case PermissionLevel::Hidden: return AppAccess::Block;
  }
  return AppAccess::Block;
}

PermissionLevel level_of(AppAccess access) {
  switch (access) {
    case AppAccess::Allow: return PermissionLevel::Interact;
    case AppAccess::Observe: return PermissionLevel::Observe;
    case AppAccess::Block: return PermissionLevel::Hidden;
  }
  return PermissionLevel::Hidden;
}

json to_json(const ControlState& state) {
  json clients = json::array();
  for (const auto& c : state.clients) {
    // link_kbps becomes a whole number, or JSON null when there is no estimate; fps keeps one
    // decimal, e.g. 29.96 → 299.6 → 300 → 30.0.
    clients.push_back({
        {"id", c.id},
        {"admitted", c.admitted},
        {"connected", c.connected},
        {"address", c.address},
        {"mode", c.media ? "media" : "jpeg"},
        {"link_kbps", c.link_kbps ? json(std::lround(*c.link_kbps)) : json(nullptr)},
        {"quality", c.quality},
        {"fps", std::round(c.fps * 10) / 10},
        {"audio", c.audio},
        {"input_allowed", c.input_allowed},
        {"since_ms", c.since_ms},
    });
  }
  json windows = json::array();
  for (const auto& w : state.windows) {
    windows.push_back({{"id", w.id},
                       {"title", w.title},
                       {"app", w.app},
                       {"access", name(w.access)},
                       {"sent", w.sent},
                       {"input_window", w.input_window}});
  }
  return {
      {"session_id", state.session_id},
      {"viewer_url", state.viewer_url},
      {"password_set", state.password_set},
      {"paused", state.paused},
      {"ask_before_admitting", state.ask_before_admitting},
      {"config_file", state.config_file},
      {"unsaved_apps", state.unsaved_apps},
      {"clients", std::move(clients)},
      {"windows", std::move(windows)},
  };
}

std::string viewer_url(std::string_view server_url, std::string_view session_id) {
  const auto scheme_end = server_url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view scheme = server_url.substr(0, scheme_end);
  std::string_view rest = server_url.substr(scheme_end + 3);
  // Query and fragment are dropped before the path is split, so a '/' inside them cannot move the
  // folder cut.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  if (scheme == "ws" || scheme == "http") {
    out = "http://";
  } else if (scheme == "wss" || scheme == "https") {
    out = "https://";
  } else {
    return {};
  }
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) return {};
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.rfind('/') + 1);  // the folder the WebSocket endpoint is in
  out.append(authority).append(path).append("?session=").append(session_id);
  return out;
}

}  // namespace vantrel_host::control
