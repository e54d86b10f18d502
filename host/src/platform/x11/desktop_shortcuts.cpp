#include "platform/x11/desktop_shortcuts.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>

namespace vantrel_host::platform::x11 {
namespace {

bool function_key(std::uint32_t keysym) { return keysym >= XK_F1 && keysym <= XK_F12; }

bool arrow_key(std::uint32_t keysym) {
  return keysym == XK_Left || keysym == XK_Right || keysym == XK_Up || keysym == XK_Down;
}

// Keys that act on the desktop with any modifiers or none.
bool desktop_key(std::uint32_t keysym) {
  if (keysym == XK_Print || keysym == XK_Sys_Req || keysym == XK_Super_L || keysym == XK_Super_R ||
      keysym == XK_Hyper_L || keysym == XK_Hyper_R) {
    return true;
  }
  // The XF86 keysyms: volume, media, power, launcher and brightness keys, and switching to a
  // virtual terminal.
  return (keysym & 0xfffffe00u) == 0x1008fe00u;
}

}  // namespace

HeldModifiers modifier_of(std::uint32_t keysym) {
  HeldModifiers m;
  m.shift = keysym == XK_Shift_L || keysym == XK_Shift_R;
  m.control = keysym == XK_Control_L || keysym == XK_Control_R;
  m.alt = keysym == XK_Alt_L || keysym == XK_Alt_R || keysym == XK_Meta_L || keysym == XK_Meta_R;
  m.super = keysym == XK_Super_L || keysym == XK_Super_R || keysym == XK_Hyper_L || keysym == XK_Hyper_R;
  return m;
}

bool is_desktop_shortcut(std::uint32_t keysym, const HeldModifiers& m) {
  if (m.super || desktop_key(keysym)) return true;
  const std::uint32_t lower = keysym >= XK_A && keysym <= XK_Z ? keysym - XK_A + XK_a : keysym;
  if (m.control && m.alt) {
    // Virtual terminals, desktops, logging out, the terminal, locking, showing the desktop.
    static constexpr std::array<std::uint32_t, 8> kControlAlt = {XK_Delete, XK_BackSpace, XK_Tab, XK_Escape,
                                                                 XK_t,      XK_l,         XK_d,   XK_KP_Delete};
    if (function_key(lower) || arrow_key(lower)) return true;
    if (std::find(kControlAlt.begin(), kControlAlt.end(), lower) != kControlAlt.end()) return true;
  }
  if (m.alt) {
    // The window menu, run dialog, closing, moving, resizing and cycling windows; with Shift and
    // an arrow, sending a window to another desktop.
    if (function_key(lower) || lower == XK_Tab || lower == XK_ISO_Left_Tab || lower == XK_Escape ||
        lower == XK_space || lower == XK_grave) {
      return true;
    }
    if (m.shift && arrow_key(lower)) return true;
  }
  if (m.control && !m.alt && (lower == XK_Escape)) return true;  // the desktop's menu
  return false;
}

}  // namespace vantrel_host::platform::x11
