// Which CoreGraphics mouse event stands for a pointer action.
#pragma once

#include "platform/macos/frameworks.hpp"
#include "platform/platform.hpp"

namespace vantrel_host::platform::macos {

struct MouseEventKind {
  CGEventType type;
  CGMouseButton button;
  friend bool operator==(const MouseEventKind&, const MouseEventKind&) = default;
};

// Moves and drags: mouse-moved, left-dragged or right-dragged, with the left button (which the
// system ignores for these types).
MouseEventKind motion_event(PointerMotion motion);

// Presses and releases: left and right have their own types; the middle button is "other"
// button 2.
MouseEventKind button_event(MouseButton button, bool down);

}  // namespace vantrel_host::platform::macos
