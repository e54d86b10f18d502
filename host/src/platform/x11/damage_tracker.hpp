// Which windows changed, from the X DAMAGE extension: a window is watched from the first time it
// is asked about, and the server sends one notification when something is drawn into it after
// the last look. Looking clears the window's damage before its image is read (the read, a later
// request on the same connection, then holds everything drawn before), so a change made while
// it is read is reported at the next look, never lost.
#pragma once

#include <xcb/damage.h>

#include <unordered_map>
#include <vector>

#include "platform/x11/xcb_connection.hpp"

namespace vantrel_host::platform::x11 {

class DamageTracker {
 public:
  // Probes the extension (DAMAGE 1.1); `connection` must outlive the tracker and route its
  // events to `on_event`.
  explicit DamageTracker(XcbConnection& connection);
  ~DamageTracker();
  DamageTracker(const DamageTracker&) = delete;
  DamageTracker& operator=(const DamageTracker&) = delete;

  bool available() const { return available_; }
  // Whether the window may have changed since the last call for it: true the first time (it is
  // watched from then on), without the extension, and when it cannot be watched.
  bool changed(xcb_window_t window);
  // Whether one of the windows may have changed since it was last asked about (it stays reported
  // until asked); true without the extension and for a window that is not watched.
  bool any_changed(const std::vector<xcb_window_t>& windows);
  // Stops watching a window that is gone.
  void forget(xcb_window_t window);
  void on_event(const xcb_generic_event_t& event);

 private:
  struct Watched {
    xcb_damage_damage_t damage = 0;
    bool dirty = false;
  };

  XcbConnection& connection_;
  bool available_ = false;
  std::uint8_t first_event_ = 0;
  std::unordered_map<xcb_window_t, Watched> watched_;
  std::unordered_map<xcb_damage_damage_t, xcb_window_t> windows_;
};

}  // namespace vantrel_host::platform::x11
