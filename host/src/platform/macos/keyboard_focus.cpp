// The keyboard focus through the accessibility interface: the focused application of the
// system-wide element, and that application's focused window.
#include <fmt/format.h>

#include "platform/macos/cf_ref.hpp"
#include "platform/macos/input_target.hpp"

namespace vantrel_host::platform::macos {
namespace {

// An application that does not answer must not hold up input for long (the default is 6 s).
constexpr float kMessagingTimeoutSeconds = 0.25f;

Error ax_error(const char* what, AXError error) {
  if (error == kAXErrorAPIDisabled) return Error(fmt::format("Cannot read {}: Accessibility access is not granted", what));
  return Error(fmt::format("Cannot read {}: accessibility error {}", what, static_cast<int>(error)));
}

// The attribute's value, null when the element has none.
Result<CfRef<CFTypeRef>> attribute(AXUIElementRef element, CFStringRef name, const char* what) {
  CFTypeRef value = nullptr;
  const AXError error = AXUIElementCopyAttributeValue(element, name, &value);
  if (error == kAXErrorNoValue || error == kAXErrorAttributeUnsupported) return CfRef<CFTypeRef>();
  if (error != kAXErrorSuccess) return ax_error(what, error);
  return CfRef<CFTypeRef>(value);
}

std::optional<WindowBounds> window_frame(AXUIElementRef window) {
  auto position = attribute(window, kAXPositionAttribute, "the window position");
  auto size = attribute(window, kAXSizeAttribute, "the window size");
  if (!position || !size || !*position || !*size) return std::nullopt;
  CGPoint point{};
  CGSize extent{};
  if (!AXValueGetValue(static_cast<AXValueRef>(position->get()), kAXValueTypeCGPoint, &point) ||
      !AXValueGetValue(static_cast<AXValueRef>(size->get()), kAXValueTypeCGSize, &extent)) {
    return std::nullopt;
  }
  return WindowBounds{point.x, point.y, extent.width, extent.height};
}

}  // namespace

Result<std::optional<KeyboardFocus>> read_keyboard_focus() {
  const CfRef<AXUIElementRef> system(AXUIElementCreateSystemWide());
  if (!system) return Error("Cannot read the keyboard focus: no system-wide accessibility element");
  AXUIElementSetMessagingTimeout(system.get(), kMessagingTimeoutSeconds);
  auto application = attribute(system.get(), kAXFocusedApplicationAttribute, "the focused application");
  if (!application) return application.error();
  if (!*application) return std::optional<KeyboardFocus>();

  const auto app = static_cast<AXUIElementRef>(application->get());
  KeyboardFocus focus;
  if (const AXError error = AXUIElementGetPid(app, &focus.pid); error != kAXErrorSuccess) {
    return ax_error("the focused application's process", error);
  }
  auto window = attribute(app, kAXFocusedWindowAttribute, "the focused window");
  if (!window) return window.error();
  if (*window) {
    const auto element = static_cast<AXUIElementRef>(window->get());
    focus.window = window_frame(element);
    auto title = attribute(element, kAXTitleAttribute, "the window title");
    if (title && *title && CFGetTypeID(title->get()) == CFStringGetTypeID()) {
      focus.title = string_value(static_cast<CFStringRef>(title->get())).value_or(std::string());
    }
  }
  return std::optional<KeyboardFocus>(std::move(focus));
}

}  // namespace vantrel_host::platform::macos
