#include "platform/x11/window_tracker.hpp"

#include <utility>

namespace vantrel_host::platform::x11 {

void WindowTracker::attach(XcbConnection& connection, const Atoms& atoms) {
  identities_.retire_all();
  root_ = connection.root();
  net_wm_pid_ = atoms.net_wm_pid;
  net_client_list_ = atoms.net_client_list;
  net_wm_state_ = atoms.net_wm_state;
  // Top-level windows (frames, or clients without a window manager) coming and going, and the
  // window manager's client list. Other clients may select these too.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection.get(), root_, XCB_CW_EVENT_MASK, &mask);
  connection.flush();
  changed_ = true;
}

void WindowTracker::watch(XcbConnection& connection, xcb_window_t window) const {
  xcb_change_window_attributes(connection.get(), window, XCB_CW_EVENT_MASK, &kWatchedWindowEvents);
}

void WindowTracker::on_event(const xcb_generic_event_t& event) {
  switch (event.response_type & 0x7f) {
    case XCB_DESTROY_NOTIFY: {
      // Reported for watched windows and, through the root, for top-level ones.
      identities_.retire(reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window);
      changed_ = true;
      break;
    }
    case XCB_UNMAP_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_REPARENT_NOTIFY:
      changed_ = true;
      break;
    case XCB_PROPERTY_NOTIFY: {
      const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (notify.window == root_) {
        if (notify.atom == net_client_list_) changed_ = true;
      } else if (notify.atom == wm_class_ || (net_wm_pid_ != XCB_ATOM_NONE && notify.atom == net_wm_pid_)) {
        // Its application or process is no longer the one it was judged by.
        identities_.retire(notify.window);
        changed_ = true;
      } else if (net_wm_state_ != XCB_ATOM_NONE && notify.atom == net_wm_state_) {
        changed_ = true;  // hidden (minimised) windows leave the list
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace vantrel_host::platform::x11
