// The streaming session's main loop and its ordered shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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
  std::shared_ptr<streaming::StreamingManager> manager;
  std::shared_ptr<SharedInjector> injector;
  std::shared_ptr<WindowTable> window_table;
  std::vector<std::uint64_t> last_window_ids;
  std::shared_ptr<platform::WindowSource> windows;
};

// Runs until an interrupt, the loss of the signaling server or the end of its events, then shuts
// the session down in order.
vantrel::async::awaitable<void> run_session_loop(Session& session);

}  // namespace vantrel_host
