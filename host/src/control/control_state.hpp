// What the control page shows: one snapshot of the session, taken when the page asks and
// whenever something changed, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/shared/types.hpp"

namespace vantrel_host::control {

// What remote users may do with an application's windows, as the page names it.
enum class AppAccess { Allow, Observe, Block };
std::string_view name(AppAccess access);  // "allow", "observe", "block"
std::optional<AppAccess> parse_app_access(std::string_view text);
AppAccess access_of(vantrel_shared::types::PermissionLevel level);
vantrel_shared::types::PermissionLevel level_of(AppAccess access);

struct ClientView {
  std::string id;
  bool admitted = true;       // false: waiting for the host to let it in
  bool connected = false;     // its data channel is open
  std::string address;        // the remote end of the ICE pair in use ("" before one is chosen)
  bool media = false;         // media mode (video tracks) rather than JPEG frames
  std::optional<double> link_kbps;  // the host's estimate of its link
  int quality = 0;            // JPEG quality tier
  double fps = 0;
  bool audio = false;         // audio is reaching it
  bool input_allowed = true;  // the host's user has not taken input away
  std::int64_t since_ms = 0;  // when it joined, milliseconds since the Unix epoch
};

struct WindowView {
  std::uint64_t id = 0;
  std::string title;
  std::string app;
  AppAccess access = AppAccess::Block;
  bool sent = false;          // in the capture list and not paused
  bool input_window = false;  // the window remote input goes to
};

struct ControlState {
  std::string session_id;
  std::string viewer_url;     // the browser viewer's address for this session ("" when unknown)
  bool password_set = false;  // never the password itself
  bool paused = false;
  bool ask_before_admitting = false;
  std::string config_file;    // where "save" writes the permissions
  std::vector<std::string> unsaved_apps;  // applications whose access was changed and not saved
  std::vector<ClientView> clients;
  std::vector<WindowView> windows;
};

nlohmann::json to_json(const ControlState& state);

// The browser viewer's address for a session: the signaling server's URL with http(s) for
// ws(s), its last path segment ("ws") dropped, and "?session=<id>". Empty for a URL it cannot
// read.
std::string viewer_url(std::string_view server_url, std::string_view session_id);

}  // namespace vantrel_host::control
