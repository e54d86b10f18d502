// The application windows of an X display, front to back.
#pragma once

#include <vector>

#include "platform/platform.hpp"
#include "platform/window_identity.hpp"
#include "platform/x11/atoms.hpp"
#include "platform/x11/window_tracker.hpp"
#include "platform/x11/xcb_connection.hpp"

namespace vantrel_host::platform::x11 {

struct Display {
  XcbConnection& connection;
  const Atoms& atoms;
  bool has_resource_extension;  // X-Resource: process ids of windows without _NET_WM_PID
};

// Top-level client windows that are viewable, not override-redirect, of type normal, dialog or
// none, not hidden, titled and at least 100x100. Windows that vanish while being read are left
// out. An error means the display itself could not be read. Every window read is watched from
// then on, and is listed under the id that names it (window_identity.hpp).
Result<std::vector<WindowInfo>> list_windows(const Display& display, WindowTracker& tracker,
                                             WindowIdentities& identities);

// The client window's top-left corner in root coordinates, also for windows partly off screen.
// An id whose window is gone, or whose number names another window now, is not found.
Result<WindowPosition> window_position(const Display& display, const WindowIdentities& identities,
                                       std::uint64_t window_id);

}  // namespace vantrel_host::platform::x11
