// The key combinations that an X11 desktop keeps for itself: its window manager and desktop
// grab them on the root window, so a synthetic key goes to them whatever window has the focus.
// Remote input must never reach them (show the desktop, switch desktops or virtual terminals,
// close, move or cycle windows, run a program, take a screenshot, lock, volume, media and power).
//
// The table holds what common X11 desktops (GNOME, KDE, Xfce, Openbox, LXDE, Cinnamon, MATE) bind
// by default; the input backend also asks the X server whether a combination is grabbed by
// another client, which finds the bindings a user added.
#pragma once

#include <cstdint>

namespace vantrel_host::platform::x11 {

// Modifiers as the X server would see them with the key.
struct HeldModifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;  // Super or Hyper: on X11 every combination with it belongs to the desktop
};

// Whether the key (an X keysym) with these modifiers is one of the desktop's own combinations.
bool is_desktop_shortcut(std::uint32_t keysym, const HeldModifiers& modifiers);

// The modifier a keysym is, if it is one (Shift, Control, Alt/Meta, Super/Hyper); all false else.
HeldModifiers modifier_of(std::uint32_t keysym);

}  // namespace vantrel_host::platform::x11
