// Synthetic events and the accessibility interface's view of the keyboard focus.
#include <fmt/format.h>

#include <cstdarg>

#include "fake_objects.hpp"

namespace fake_macos {
namespace {

// The one event and accessibility state, read and written under state_mutex. `cursor` is what
// CGEventCreate reports and the position for keyboard and scroll events. `focus` and `focus_error`
// drive the answers of AXUIElementCopyAttributeValue.
struct EventSystem {
  std::vector<std::string> posted;
  bool fail_creation = false;
  CGPoint cursor{0, 0};
  std::optional<Focus> focus;
  AXError focus_error = kAXErrorSuccess;
  std::vector<float> timeouts;
};

EventSystem& events() {
  static EventSystem e;
  return e;
}

std::string mouse_name(CGEventType type) {
  switch (type) {
    case kCGEventLeftMouseDown: return "left-down";
    case kCGEventLeftMouseUp: return "left-up";
    case kCGEventRightMouseDown: return "right-down";
    case kCGEventRightMouseUp: return "right-up";
    case kCGEventMouseMoved: return "moved";
    case kCGEventLeftMouseDragged: return "left-dragged";
    case kCGEventRightMouseDragged: return "right-dragged";
    case kCGEventOtherMouseDown: return "other-down";
    case kCGEventOtherMouseUp: return "other-up";
    // Types without a name are logged by their number, as "mouse-type-N".
    default: return fmt::format("mouse-type-{}", type);
  }
}

// Creation fails for every event type while fail_event_creation(true) is set. Each event is
// counted until released.
__CGEvent* new_event(std::string description, CGPoint location) {
  if (events().fail_creation) return nullptr;
  auto* e = new __CGEvent();
  e->description = std::move(description);
  e->location = location;
  register_object(e, true);
  return e;
}

// Registers the object as counted, so the code under test must release it.
template <class T, class... Args>
T* counted(Args&&... args) {
  auto* object = new T(std::forward<Args>(args)...);
  register_object(object, true);
  return object;
}

}  // namespace

void reset_events() {
  std::lock_guard lock(state_mutex());
  events() = EventSystem{};
}

std::vector<std::string> posted() {
  std::lock_guard lock(state_mutex());
  return events().posted;
}

void fail_event_creation(bool fail) {
  std::lock_guard lock(state_mutex());
  events().fail_creation = fail;
}

void set_cursor(double x, double y) {
  std::lock_guard lock(state_mutex());
  events().cursor = CGPoint{x, y};
}

void set_focus(std::optional<Focus> focus) {
  std::lock_guard lock(state_mutex());
  events().focus = std::move(focus);
}

void set_focus_error(AXError error) {
  std::lock_guard lock(state_mutex());
  events().focus_error = error;
}

std::vector<float> messaging_timeouts() {
  std::lock_guard lock(state_mutex());
  return events().timeouts;
}

}  // namespace fake_macos

using namespace fake_macos;

extern "C" {

const CFStringRef kAXTrustedCheckOptionPrompt = __CFStringMakeConstantString("AXTrustedCheckOptionPrompt");

CGEventRef CGEventCreate(CGEventSourceRef) {
  std::lock_guard lock(state_mutex());
  // Reports the cursor as last set by set_cursor or CGWarpMouseCursorPosition.
  return new_event("null event", events().cursor);
}

CGPoint CGEventGetLocation(CGEventRef event) {
  auto* e = static_cast<__CGEvent*>(live(event, "CGEventGetLocation"));
  return e != nullptr ? e->location : CGPoint{0, 0};
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType, CGPoint position,
                                   CGMouseButton mouseButton) {
  std::lock_guard lock(state_mutex());
  if (source != nullptr) record_misuse("CGEventCreateMouseEvent with an event source");
  // The log text is built when the event is created. Flags set later show only for keyboard
  // events, which CGEventPost adds them to.
  return new_event(fmt::format("{} ({}, {}) button {}", mouse_name(mouseType), position.x, position.y, mouseButton),
                   position);
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown) {
  std::lock_guard lock(state_mutex());
  if (source != nullptr) record_misuse("CGEventCreateKeyboardEvent with an event source");
  // Keyboard events carry the current cursor as their location.
  return new_event(fmt::format("key {} {}", virtualKey, keyDown ? "down" : "up"), events().cursor);
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units, uint32_t wheelCount,
                                         int32_t wheel1, ...) {
  std::lock_guard lock(state_mutex());
  if (source != nullptr) record_misuse("CGEventCreateScrollWheelEvent with an event source");
  // Only the first wheel's delta is logged. Any further variadic deltas are not read.
  return new_event(fmt::format("scroll {} wheels {} delta {}", units == kCGScrollEventUnitLine ? "line" : "pixel",
                               wheelCount, wheel1),
                   events().cursor);
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
  // Has no effect on an event that is not alive, apart from the misuse record.
  if (auto* e = static_cast<__CGEvent*>(live(event, "CGEventSetFlags"))) e->flags = flags;
}

// Logs the event's text and does not release the event, so the caller still owns it. Key events
// get their flags in hex, and any tap other than the HID tap is marked.
void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  std::lock_guard lock(state_mutex());
  auto* e = static_cast<__CGEvent*>(live(event, "CGEventPost"));
  if (e == nullptr) return;
  std::string text = e->description;
  if (text.starts_with("key ")) text += fmt::format(" flags {:#x}", e->flags);
  if (tap != kCGHIDEventTap) text += fmt::format(" [tap {}]", tap);
  events().posted.push_back(std::move(text));
}

CGError CGWarpMouseCursorPosition(CGPoint newCursorPosition) {
  std::lock_guard lock(state_mutex());
  // The warp moves the cursor, so later CGEventCreate and keyboard and scroll events use the new
  // position.
  events().cursor = newCursorPosition;
  events().posted.push_back(fmt::format("warp ({}, {})", newCursorPosition.x, newCursorPosition.y));
  return 0;
}

AXUIElementRef AXUIElementCreateSystemWide(void) {
  // A new counted element on each call.
  return counted<__AXUIElement>(__AXUIElement::Role::System);
}

AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeoutInSeconds) {
  std::lock_guard lock(state_mutex());
  // A dead element records misuse and stores no timeout.
  if (live(element, "AXUIElementSetMessagingTimeout") == nullptr) return kAXErrorFailure;
  events().timeouts.push_back(timeoutInSeconds);
  return kAXErrorSuccess;
}

AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute, CFTypeRef* value) {
  std::lock_guard lock(state_mutex());
  auto* e = static_cast<__AXUIElement*>(live(element, "AXUIElementCopyAttributeValue"));
  auto* name = static_cast<__CFString*>(live(attribute, "AXUIElementCopyAttributeValue attribute"));
  if (e == nullptr || name == nullptr) return kAXErrorFailure;
  // The attributes form a chain: system-wide element, then the focused application, then its
  // focused window, then the window's position, size and title. Each step hands out a new counted
  // object that the caller must release.
  const auto& focus = events().focus;
  using Role = __AXUIElement::Role;
  if (e->role == Role::System && name->text == "AXFocusedApplication") {
    // The scripted error applies only to this first step and takes precedence over the focus.
    if (events().focus_error != kAXErrorSuccess) return events().focus_error;
    if (!focus) return kAXErrorNoValue;
    *value = counted<__AXUIElement>(Role::Application);
    return kAXErrorSuccess;
  }
  if (e->role == Role::Application && name->text == "AXFocusedWindow") {
    // A window is offered only when the focus says the application has one.
    if (!focus || !focus->has_window) return kAXErrorNoValue;
    *value = counted<__AXUIElement>(Role::Window);
    return kAXErrorSuccess;
  }
  // A window element answers only while a focus is set. Otherwise, as with any other attribute or
  // role, the result is kAXErrorAttributeUnsupported.
  if (e->role == Role::Window && focus && (name->text == "AXPosition" || name->text == "AXSize")) {
    auto* v = counted<__AXValue>();
    // The value carries both the point and the size, but `kind` decides which one AXValueGetValue
    // hands out.
    v->kind = name->text == "AXPosition" ? kAXValueTypeCGPoint : kAXValueTypeCGSize;
    v->point = CGPoint{focus->x, focus->y};
    v->size = CGSize{focus->width, focus->height};
    *value = v;
    return kAXErrorSuccess;
  }
  if (e->role == Role::Window && focus && name->text == "AXTitle") {
    *value = counted<__CFString>(focus->title);
    return kAXErrorSuccess;
  }
  return kAXErrorAttributeUnsupported;
}

AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid) {
  std::lock_guard lock(state_mutex());
  auto* e = static_cast<__AXUIElement*>(live(element, "AXUIElementGetPid"));
  // Returns the focus's pid for any element that is alive, whatever its role.
  if (e == nullptr || !events().focus) return kAXErrorFailure;
  *pid = events().focus->pid;
  return kAXErrorSuccess;
}

Boolean AXValueGetValue(AXValueRef value, AXValueType theType, void* valuePtr) {
  auto* v = static_cast<__AXValue*>(live(value, "AXValueGetValue"));
  // A type that differs from the value's kind gives false and leaves *valuePtr unchanged.
  if (v == nullptr || v->kind != theType) return false;
  if (theType == kAXValueTypeCGPoint) *static_cast<CGPoint*>(valuePtr) = v->point;
  if (theType == kAXValueTypeCGSize) *static_cast<CGSize*>(valuePtr) = v->size;
  return true;
}

}  // extern "C"
