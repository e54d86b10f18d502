// Synthetic input through CoreGraphics events posted to the HID event tap.
#include <algorithm>
#include <vector>

#include "platform/macos/cf_ref.hpp"
#include "platform/macos/desktop_shortcuts.hpp"
#include "platform/macos/input_target.hpp"
#include "platform/macos/macos_backend.hpp"
#include "platform/macos/mouse_events.hpp"
#include "platform/window_identity.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::macos {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::input::macos"};

constexpr const char* kMoveFailed = "Failed to create mouse move event";
constexpr const char* kScrollFailed = "Failed to create scroll event";

const char* button_failed(bool down) {
  return down ? "Failed to create mouse down event" : "Failed to create mouse up event";
}
const char* key_failed(bool down) { return down ? "Failed to create key down event" : "Failed to create key up event"; }

// Posts the event and releases it; a null event is the caller's error.
Status post(CGEventRef created, const char* failed) {
  const CfRef<CGEventRef> event(created);
  if (!event) return Error(failed);
  CGEventPost(kCGHIDEventTap, event.get());
  return {};
}

class EventInput final : public InputBackend {
 public:
  ~EventInput() override { release_all(); }

  Status pointer_motion(PointerMotion motion, double x, double y) override {
    const MouseEventKind kind = motion_event(motion);
    last_point_ = CGPoint{x, y};
    return post(CGEventCreateMouseEvent(nullptr, kind.type, CGPoint{x, y}, kind.button), kMoveFailed);
  }

  Status pointer_button(MouseButton button, bool down, double x, double y) override {
    const MouseEventKind kind = button_event(button, down);
    last_point_ = CGPoint{x, y};
    auto posted = post(CGEventCreateMouseEvent(nullptr, kind.type, CGPoint{x, y}, kind.button), button_failed(down));
    if (posted) {
      if (!down) {
        std::erase(held_buttons_, button);
      } else if (std::find(held_buttons_.begin(), held_buttons_.end(), button) == held_buttons_.end()) {
        held_buttons_.push_back(button);
      }
    }
    return posted;
  }

  Status scroll(double x, double y, std::int32_t wheel_delta) override {
    // A scroll event goes where the cursor is: it moves there first, even if the event cannot
    // be made.
    last_point_ = CGPoint{x, y};
    CGWarpMouseCursorPosition(last_point_);
    return post(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 1, wheel_delta), kScrollFailed);
  }

  Status key(std::uint16_t key_code, bool down, std::uint64_t flags) override {
    const CfRef<CGEventRef> event(CGEventCreateKeyboardEvent(nullptr, key_code, down));
    if (!event) return Error(key_failed(down));
    CGEventSetFlags(event.get(), flags);
    CGEventPost(kCGHIDEventTap, event.get());
    if (!down) {
      std::erase(held_keys_, key_code);
    } else if (std::find(held_keys_.begin(), held_keys_.end(), key_code) == held_keys_.end()) {
      held_keys_.push_back(key_code);
    }
    return {};
  }

  bool desktop_shortcut(std::uint16_t key_code, std::uint64_t flags) override {
    // Modifier keys held down count, whatever the event's own flags say.
    for (const std::uint16_t held : held_keys_) flags |= modifier_flag_of(held);
    return is_desktop_shortcut(key_code, flags);
  }

  // Targets are judged by window number; whether the input window's id still names its window
  // is the caller's to check (window_identity.hpp).
  Result<InputTarget> pointer_target(std::uint64_t input_window, double x, double y) override {
    auto entries = copy_window_list(kTargetListOptions, kCGNullWindowID);
    if (!entries) return entries.error();
    return pointer_target_in(*entries, window_number(input_window), x, y);
  }

  Result<InputTarget> keyboard_target(std::uint64_t input_window) override {
    auto focus = read_keyboard_focus();
    if (!focus) return focus.error();
    auto entries = copy_window_list(kTargetListOptions, kCGNullWindowID);
    if (!entries) return entries.error();
    return keyboard_target_in(*entries, window_number(input_window), *focus);
  }

  // The click that follows raises the window and makes its application active, as a local
  // click does.
  Status activate(std::uint64_t) override { return {}; }

  Status release_button(MouseButton button) override {
    if (std::find(held_buttons_.begin(), held_buttons_.end(), button) == held_buttons_.end()) return {};
    const CGPoint at = cursor_location();
    return pointer_button(button, false, at.x, at.y);
  }

  Status release_keys() override {
    while (!held_keys_.empty()) {
      if (auto released = key(held_keys_.back(), false, 0); !released) return released;
    }
    return {};
  }

  void release_all() override {
    Status released = release_keys();
    while (released && !held_buttons_.empty()) released = release_button(held_buttons_.back());
    if (!released) {
      kLog.warn("Could not release held keys and buttons: {}", released.error().message());
      held_keys_.clear();
      held_buttons_.clear();
    }
  }

 private:
  // Where the cursor is now: the location of an empty event; else where this backend put it.
  CGPoint cursor_location() const {
    const CfRef<CGEventRef> event(CGEventCreate(nullptr));
    return event ? CGEventGetLocation(event.get()) : last_point_;
  }

  CGPoint last_point_{0, 0};
  std::vector<std::uint16_t> held_keys_;  // in the order pressed
  std::vector<MouseButton> held_buttons_;
};

}  // namespace

Result<std::unique_ptr<InputBackend>> open_input() {
  kLog.debug("Posting input to the HID event tap");
  return std::unique_ptr<InputBackend>(std::make_unique<EventInput>());
}

}  // namespace vantrel_host::platform::macos
