// Follows the life of the windows the host has listed, from the X server's events, so that an id
// never outlives its window (see window_identity.hpp):
// - a listed window is watched for its structure (destroyed, unmapped, mapped, moved) and its
//   properties from the moment it is listed; the root window for windows coming and going;
// - a window that is destroyed, or whose WM_CLASS or _NET_WM_PID changes, is retired: its id
//   names nothing any more, and the window that gets its number next is a new window;
// - events that may change what the window list holds (a window destroyed, mapped or unmapped,
//   a class or process change, the window manager's client list) are reported as a change.
//
// Every event up to a reply is handled before that reply is looked at: the X server sends a
// client its events and replies in the order it produced them, so a check made after a reply (a
// capture's image, a round trip) sees every destruction that came before it.
#pragma once

#include <xcb/xcb.h>

#include "platform/window_identity.hpp"
#include "platform/x11/atoms.hpp"
#include "platform/x11/xcb_connection.hpp"

namespace vantrel_host::platform::x11 {

// The events a watched window reports to the host's connection. Selecting events replaces what
// this connection selected on the window before, so every selection for a window uses this mask.
inline constexpr std::uint32_t kWatchedWindowEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

class WindowTracker {
 public:
  explicit WindowTracker(WindowIdentities& identities) : identities_(identities) {}

  // A new connection: whatever happened while none was open went unseen, so every window listed
  // before is retired; the root window is watched on this one.
  void attach(XcbConnection& connection, const Atoms& atoms);

  // Starts watching a window about to be read for the list. Sent before the reads, so that a
  // change after them is reported.
  void watch(XcbConnection& connection, xcb_window_t window) const;

  void on_event(const xcb_generic_event_t& event);

  // Whether something changed since the last call (and clears it).
  bool take_changes() { return std::exchange(changed_, false); }

 private:
  WindowIdentities& identities_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t wm_class_ = XCB_ATOM_WM_CLASS;
  xcb_atom_t net_wm_pid_ = XCB_ATOM_NONE;
  xcb_atom_t net_client_list_ = XCB_ATOM_NONE;
  xcb_atom_t net_wm_state_ = XCB_ATOM_NONE;
  bool changed_ = false;
};

}  // namespace vantrel_host::platform::x11
