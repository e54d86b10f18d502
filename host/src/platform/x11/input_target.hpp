// Where an input event would go on an X display, judged against the input window, and how a
// window is given the keyboard focus.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>

#include "platform/platform.hpp"
#include "platform/x11/window_list.hpp"

namespace vantrel_host::platform::x11 {

// The window that a pointer event at the root pixel (x, y) reaches: the deepest viewable window
// there (input shapes count), after clamping the point to the screen as the server clamps the
// pointer. Its client (the window carrying WM_STATE, or the top-level window when none on the
// way down does) is then judged:
// - the input window, or any window below it: InputWindow;
// - WM_TRANSIENT_FOR leads to the input window, directly or through other windows: Transient;
// - override-redirect and of the input window's X client or process: Popup;
// - anything else, a window manager frame or the root included: Other.
// Windows that vanish meanwhile count as Other; an error means the display could not be read.
Result<InputTarget> pointer_target_at(const Display& display, xcb_window_t input_window, std::int32_t x,
                                      std::int32_t y);

// The window that key events reach: the focus window (None: no window), or, while the focus is
// PointerRoot or the root window, the window under the pointer. Judged as above.
Result<InputTarget> keyboard_focus_target(const Display& display, xcb_window_t input_window);

// Raises the window and gives it the keyboard focus: asks the window manager (_NET_ACTIVE_WINDOW,
// as a pager does), raises it, and sets the focus at once when the window takes it that way
// (WM_HINTS input), so that key events right after see it.
Status activate_window(const Display& display, xcb_window_t window);

}  // namespace vantrel_host::platform::x11
