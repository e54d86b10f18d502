// The atoms the window list and the input backend need, interned once per connection.
#pragma once

#include <xcb/xcb.h>

#include <vector>

#include "platform/x11/xcb_connection.hpp"

namespace vantrel_host::platform::x11 {

struct Atoms {
  xcb_atom_t net_supporting_wm_check = XCB_ATOM_NONE;
  xcb_atom_t net_client_list = XCB_ATOM_NONE;
  xcb_atom_t net_client_list_stacking = XCB_ATOM_NONE;
  xcb_atom_t net_active_window = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name = XCB_ATOM_NONE;
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
  xcb_atom_t net_wm_state = XCB_ATOM_NONE;
  xcb_atom_t net_wm_state_hidden = XCB_ATOM_NONE;
  xcb_atom_t net_wm_window_type = XCB_ATOM_NONE;
  xcb_atom_t net_wm_window_type_normal = XCB_ATOM_NONE;
  xcb_atom_t net_wm_window_type_dialog = XCB_ATOM_NONE;
  // Every other window type that EWMH defines: a window whose first
  // known type is one of these is not an application window.
  std::vector<xcb_atom_t> other_window_types;
  xcb_atom_t wm_state = XCB_ATOM_NONE;
  xcb_atom_t utf8_string = XCB_ATOM_NONE;
  xcb_atom_t compound_text = XCB_ATOM_NONE;

  // All requests are sent before the first reply is read.
  static Result<Atoms> intern(XcbConnection& connection);
};

}  // namespace vantrel_host::platform::x11
