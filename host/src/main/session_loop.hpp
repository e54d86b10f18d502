// The streaming session's main loop and its ordered shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "main/session_commands.hpp"
#include "main/session_state.hpp"
#include "platform/platform.hpp"

namespace vantrel_host {

// Everything the session driver built during start-up.
struct Session {
  std::shared_ptr<network::SignalingClient> signaling;
  vantrel_shared::types::SessionId session_id;
  std::shared_ptr<permissions::PermissionManager> permissions;
  std::vector<WindowInfo> startup_windows;
  WindowInfo selected_window;
  // The window remote input goes to: the selected window, until it goes away (0: none).
  std::uint64_t input_window_id = 0;
  std::shared_ptr<streaming::StreamingManager> manager;
  std::shared_ptr<SharedInjector> injector;
  std::shared_ptr<WindowTable> window_table;
  std::vector<std::uint64_t> last_window_ids;
  std::shared_ptr<platform::WindowSource> windows;
  // The host's own decisions (who is let in, whose input is taken away, pause) and the control
  // page's requests; the page is told of changes through `control_feed` (null without a page).
  std::shared_ptr<HostControls> controls;
  std::shared_ptr<SessionCommands> commands;
  std::shared_ptr<ControlFeed> control_feed;
};

struct SessionLoopOptions {
  std::chrono::milliseconds recovery_period = std::chrono::seconds(5);  // ICE restart sweep
  // The window list is looked at again when the platform reports a change, and this often in
  // any case.
  std::chrono::milliseconds window_period = std::chrono::seconds(10);
};

// Runs until an interrupt, or until the signaling client gives up for good (a stop request or
// the server refusing this host), then shuts the session down in order. The result is an error
// when the server refused the host: retrying as it is configured is pointless.
vantrel::async::awaitable<vantrel::Status> run_session_loop(Session& session, SessionLoopOptions options = {});

}  // namespace vantrel_host
