#include "input/input_injector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vantrel/core/log.hpp"

namespace vantrel_host::input {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::input"};

namespace types = vantrel_shared::types;
using platform::InputTarget;
using platform::PointerMotion;

constexpr const char* kMoveFailed = "Failed to create mouse move event";
constexpr const char* kScrollFailed = "Failed to create scroll event";

const char* button_failed(bool down) {
  return down ? "Failed to create mouse down event" : "Failed to create mouse up event";
}
const char* key_failed(bool down) { return down ? "Failed to create key down event" : "Failed to create key up event"; }

// `window 4194311 (title "Terminal", class "XTerm")`, or `no window`.
std::string describe(const InputTarget& target) {
  if (target.window_id == 0) return "no window";
  std::string text = fmt::format("window {}", target.window_id);
  std::vector<std::string> known;
  if (!target.title.empty()) known.push_back("title " + vantrel::log::debug_quoted(target.title));
  if (!target.app_name.empty()) known.push_back("class " + vantrel::log::debug_quoted(target.app_name));
  if (!known.empty()) text += fmt::format(" ({})", fmt::join(known, ", "));
  return text;
}

std::int32_t saturating_trunc(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);  // truncates toward zero
}

}  // namespace

std::int32_t wheel_delta(double dy) {
  const std::int32_t steps = saturating_trunc(dy);
  // -INT32_MIN does not fit: the largest delta in the same direction stands for it.
  if (steps == std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::max();
  return -steps;
}

std::uint64_t modifier_flags(const types::Modifiers& m) {
  std::uint64_t flags = 0;
  if (m.shift) flags |= platform::kFlagShift;
  if (m.control) flags |= platform::kFlagControl;
  if (m.alt) flags |= platform::kFlagAlternate;
  if (m.command) flags |= platform::kFlagCommand;
  return flags;
}

InputInjector::InputInjector(std::unique_ptr<platform::InputBackend> backend,
                             std::shared_ptr<platform::WindowSource> windows)
    : backend_(std::move(backend)), windows_(std::move(windows)) {}

void InputInjector::set_window_origin(double x, double y) {
  origin_x_ = x;
  origin_y_ = y;
  kLog.debug("Input injector window origin set to ({}, {})", vantrel::log::shortest_decimal(x),
             vantrel::log::shortest_decimal(y));
}

void InputInjector::set_input_window(std::uint64_t window_id) {
  input_window_ = window_id;
  gone_reported_ = false;
  kLog.debug("Input injector input window set to {}", window_id);
}

void InputInjector::enable() {
  enabled_ = true;
  kLog.info("Input injection enabled");
}

void InputInjector::release_held_input() {
  backend_->release_all();
  left_button_down_ = false;
  right_button_down_ = false;
  withheld_keys_.clear();
}

bool InputInjector::input_window_present(bool pointer) {
  if (!windows_ || input_window_ == 0) return true;
  bool present = false;
  std::string why;
  if (pointer) {
    auto position = windows_->get_window_position(input_window_);
    if (position) {
      origin_x_ = position->x;
      origin_y_ = position->y;
      present = true;
    } else {
      why = position.error().message();
    }
  } else {
    auto current = windows_->is_current(input_window_);
    present = current && *current;
    if (!current) why = current.error().message();
  }
  if (present) return true;
  if (!gone_reported_) {
    gone_reported_ = true;
    if (why.empty()) why = "it is gone, or its id names another window now";
    kLog.info("Input window {} is no longer there ({}): dropping input for it", input_window_, why);
    release_held_input();
  }
  return false;
}

vantrel::Status InputInjector::inject_key(std::uint16_t key_code, bool down, std::uint64_t flags) {
  const char* what = down ? "key down" : "key up";
  if (!down) {
    if (auto it = std::find(withheld_keys_.begin(), withheld_keys_.end(), key_code); it != withheld_keys_.end()) {
      withheld_keys_.erase(it);
      kLog.debug("Dropped key up event of key code {}: its press was a desktop shortcut", key_code);
      return {};
    }
  } else if (backend_->desktop_shortcut(key_code, flags)) {
    if (std::find(withheld_keys_.begin(), withheld_keys_.end(), key_code) == withheld_keys_.end()) {
      withheld_keys_.push_back(key_code);
    }
    kLog.debug("Dropped key down event of key code {} (flags {:#x}): the desktop takes it", key_code, flags);
    return {};
  }
  auto target = keyboard_target();
  if (!target) return target.error().context(key_failed(down));
  if (!target->permitted()) {
    if (input_window_ == 0) {
      kLog.debug("Dropped {} event: no input window is set", what);
    } else {
      kLog.debug("Dropped {} event: the keyboard focus is on {}, not on the input window {}", what,
                 describe(*target), input_window_);
    }
    // Keys still held would act on the window that has the focus now.
    if (auto released = backend_->release_keys(); !released) return released.error().context(key_failed(down));
    return {};
  }
  if (auto posted = backend_->key(key_code, down, flags); !posted) return posted;
  if (!down) return {};
  // A key may have moved the focus (a shortcut that opens or switches windows): nothing more may
  // act on a window that is not the input window's.
  auto after = keyboard_target();
  if (after && !after->permitted()) {
    kLog.debug("The keyboard focus moved to {} after a key: releasing the keys held", describe(*after));
    if (auto released = backend_->release_keys(); !released) return released.error().context(key_failed(down));
  }
  return {};
}

vantrel::Result<InputTarget> InputInjector::pointer_target(double x, double y) {
  if (input_window_ == 0) return InputTarget{};
  return backend_->pointer_target(input_window_, x, y);
}

vantrel::Result<InputTarget> InputInjector::keyboard_target() {
  if (input_window_ == 0) return InputTarget{};
  return backend_->keyboard_target(input_window_);
}

void InputInjector::focus_for_click(const InputTarget& clicked) {
  // Popups (menus) are never focused; the input window and its dialogs are, like a local click.
  if (clicked.kind != platform::InputTargetKind::InputWindow && clicked.kind != platform::InputTargetKind::Transient) {
    return;
  }
  auto focus = backend_->keyboard_target(input_window_);
  if (focus && focus->window_id == clicked.window_id) return;
  if (auto activated = backend_->activate(clicked.window_id); !activated) {
    kLog.debug("Could not focus window {}: {}", clicked.window_id, activated.error().message());
  }
}

vantrel::Status InputInjector::inject(const types::InputEvent& event) {
  if (!enabled_) return {};
  const bool pointer = !std::holds_alternative<types::KeyDown>(event) && !std::holds_alternative<types::KeyUp>(event);
  if (!input_window_present(pointer)) return {};
  const auto dropped_pointer = [this](std::string_view what, double x, double y, const InputTarget& target) {
    if (input_window_ == 0) {
      kLog.debug("Dropped {} event: no input window is set", what);
      return;
    }
    kLog.debug("Dropped {} event at ({}, {}): it would reach {}, not the input window {}", what,
               vantrel::log::shortest_decimal(x), vantrel::log::shortest_decimal(y), describe(target), input_window_);
  };
  return std::visit(
      [&](const auto& e) -> vantrel::Status {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, types::MouseMove>) {
          const double x = origin_x_ + e.x, y = origin_y_ + e.y;
          auto target = pointer_target(x, y);
          if (!target) return target.error().context(kMoveFailed);
          if (!target->permitted()) {
            dropped_pointer("mouse move", x, y, *target);
            return {};
          }
          const PointerMotion motion = left_button_down_    ? PointerMotion::LeftDrag
                                       : right_button_down_ ? PointerMotion::RightDrag
                                                            : PointerMotion::Move;
          return backend_->pointer_motion(motion, x, y);
        } else if constexpr (std::is_same_v<E, types::MouseDown>) {
          const double x = origin_x_ + e.x, y = origin_y_ + e.y;
          auto target = pointer_target(x, y);
          if (!target) return target.error().context(button_failed(true));
          if (!target->permitted()) {
            dropped_pointer("mouse down", x, y, *target);
            return {};
          }
          if (e.button != types::MouseButton::Middle) focus_for_click(*target);
          // The state changes before the event is made, so it holds even when posting fails.
          if (e.button == types::MouseButton::Left) left_button_down_ = true;
          if (e.button == types::MouseButton::Right) right_button_down_ = true;
          return backend_->pointer_button(e.button, true, x, y);
        } else if constexpr (std::is_same_v<E, types::MouseUp>) {
          const double x = origin_x_ + e.x, y = origin_y_ + e.y;
          if (e.button == types::MouseButton::Left) left_button_down_ = false;
          if (e.button == types::MouseButton::Right) right_button_down_ = false;
          auto target = pointer_target(x, y);
          if (target && target->permitted()) return backend_->pointer_button(e.button, false, x, y);
          // The release does not go to that point, but a button pressed on the input window must
          // not stay down: it is let go where the pointer is.
          auto released = backend_->release_button(e.button);
          if (!target) return target.error().context(button_failed(false));
          dropped_pointer("mouse up", x, y, *target);
          if (!released) return released.error().context(button_failed(false));
          return {};
        } else if constexpr (std::is_same_v<E, types::Scroll>) {
          const double x = origin_x_ + e.x, y = origin_y_ + e.y;
          auto target = pointer_target(x, y);
          if (!target) return target.error().context(kScrollFailed);
          if (!target->permitted()) {
            dropped_pointer("scroll", x, y, *target);
            return {};
          }
          return backend_->scroll(x, y, wheel_delta(e.dy));
        } else {
          return inject_key(e.key_code, std::is_same_v<E, types::KeyDown>, modifier_flags(e.modifiers));
        }
      },
      event);
}

}  // namespace vantrel_host::input
