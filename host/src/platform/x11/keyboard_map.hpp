// The server's keyboard mapping as seen by a client that posts key events: keysym to keycode,
// with spare keycodes bound to keysyms the keymap lacks.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/x11/xcb_connection.hpp"

namespace vantrel_host::platform::x11 {

class KeyboardMap {
 public:
  static Result<KeyboardMap> load(XcbConnection& connection);

  // The keycode whose unshifted keysym is `keysym`. A keysym that no key gives unshifted is
  // bound to a spare keycode (one without any keysym), which stays bound for reuse until
  // `unbind_all`: unbinding right after the key event could change the mapping before the
  // receiving client has looked the key up. When no spare is left, the binding used longest
  // ago whose key `in_use` does not report as held is replaced.
  Result<xcb_keycode_t> keycode_for(XcbConnection& connection, std::uint32_t keysym,
                                    const std::function<bool(xcb_keycode_t)>& in_use);

  // Gives the bound spare keycodes their empty mapping back, where they still hold what was
  // bound to them.
  void unbind_all(XcbConnection& connection);

  // The mapping changed on the server (MappingNotify): read it again before the next lookup.
  void invalidate() { stale_ = true; }

 private:
  Status reload(XcbConnection& connection);
  std::uint32_t first_keysym(xcb_keycode_t keycode) const;
  bool has_no_keysym(xcb_keycode_t keycode) const;
  Status bind(XcbConnection& connection, xcb_keycode_t keycode, std::uint32_t keysym);

  xcb_keycode_t min_keycode_ = 8;
  xcb_keycode_t max_keycode_ = 255;
  std::uint8_t keysyms_per_keycode_ = 0;
  std::vector<std::uint32_t> keysyms_;  // keysyms_per_keycode_ entries per keycode from min_keycode_
  struct Binding {
    xcb_keycode_t keycode;
    std::uint32_t keysym;
  };
  std::vector<Binding> bindings_;  // least recently used first
  bool stale_ = false;
};

}  // namespace vantrel_host::platform::x11
