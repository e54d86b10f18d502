// Where an input event would go on the Mac desktop, judged against the input window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/macos/window_list.hpp"
#include "platform/platform.hpp"

namespace vantrel_host::platform::macos {

// The list that targets are looked up in: every on-screen window, front to back, desktop
// elements included (a click on the desktop reaches the desktop).
inline constexpr CGWindowListOption kTargetListOptions = kCGWindowListOptionOnScreenOnly;

// The application that has the keyboard focus and, when it has one, its focused (key) window.
struct KeyboardFocus {
  pid_t pid = 0;
  std::optional<WindowBounds> window;  // its frame in screen points
  std::string title;                   // empty when it has none
};

// How `hit` relates to the input window:
// - the input window itself: InputWindow;
// - a window of the input window's process above the normal level (menus, pop-up lists,
//   panels, alerts): Popup;
// - an untitled window of that process at the normal level (sheets, dialogs): Transient;
// - anything else, other applications and titled windows of its own application alike: Other,
//   with the window's title and owner name.
// `input` is the input window's entry, when it is on screen.
InputTarget judge_window(const WindowEntry& hit, const WindowEntry* input, std::uint64_t input_window);

// The window that a pointer event at the screen point (x, y) reaches: the first entry, front to
// back, whose bounds hold the point, passing over windows with alpha 0 (the window server lets
// events through them). No such window: Other with window id 0.
InputTarget pointer_target_in(const std::vector<WindowEntry>& entries, std::uint64_t input_window, double x,
                              double y);

// The window that key events reach: the focused window, matched with the front-most window of
// the focused application whose frame equals it to within a point and whose title, where both
// have one, is the same. No focused application, no focused window, or none that matches: Other
// with window id 0 (and the application's name when it is known).
InputTarget keyboard_target_in(const std::vector<WindowEntry>& entries, std::uint64_t input_window,
                               const std::optional<KeyboardFocus>& focus);

// Reads the keyboard focus through the accessibility interface. None: no application has it.
// An error when the interface cannot be asked (the Accessibility permission is missing, or the
// application does not answer in time).
Result<std::optional<KeyboardFocus>> read_keyboard_focus();

}  // namespace vantrel_host::platform::macos
