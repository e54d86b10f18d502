// What the session does when the desktop's windows change: the window table and the list the
// server hands to clients follow the desktop, and nothing stays bound to a window that is gone.
// A window whose id no longer names it (destroyed, or its application or process changed: see
// platform/window_identity.hpp) leaves the capture list at once, and every client is sent the new
// capture list; when it was the input window, the first window the rules let clients see becomes
// the input window (as at start-up) and every client is told ("input_window"). A window that is
// only hidden stays in the capture list: it comes back as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "main/session_loop.hpp"
#include "main/signaling_outbox.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_host {

// The relay payload that names the input window to a client: {"type":"input_window",
// "window_id":id}, or null as the id while there is none.
nlohmann::json input_window_payload(std::uint64_t window_id);

// Enumerates the windows and brings the session up to date with them. True when the capture
// list changed (clients in media mode need new tracks).
vantrel::async::awaitable<bool> refresh_windows(Session& session, SignalingOutbox& outbox);

}  // namespace vantrel_host
