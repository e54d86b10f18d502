#include "platform/macos/mouse_events.hpp"

namespace vantrel_host::platform::macos {

MouseEventKind motion_event(PointerMotion motion) {
  switch (motion) {
    case PointerMotion::LeftDrag:
      return {kCGEventLeftMouseDragged, kCGMouseButtonLeft};
    case PointerMotion::RightDrag:
      return {kCGEventRightMouseDragged, kCGMouseButtonLeft};
    case PointerMotion::Move:
      break;
  }
  return {kCGEventMouseMoved, kCGMouseButtonLeft};
}

MouseEventKind button_event(MouseButton button, bool down) {
  switch (button) {
    case MouseButton::Right:
      return {down ? CGEventType{kCGEventRightMouseDown} : CGEventType{kCGEventRightMouseUp}, kCGMouseButtonRight};
    case MouseButton::Middle:
      return {down ? CGEventType{kCGEventOtherMouseDown} : CGEventType{kCGEventOtherMouseUp}, kCGMouseButtonCenter};
    case MouseButton::Left:
      break;
  }
  return {down ? CGEventType{kCGEventLeftMouseDown} : CGEventType{kCGEventLeftMouseUp}, kCGMouseButtonLeft};
}

}  // namespace vantrel_host::platform::macos
