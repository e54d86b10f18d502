#include "input/input_injector.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "vantrel/core/log.hpp"

namespace vantrel_host::input {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::input"};

namespace types = vantrel_shared::types;
using platform::PointerMotion;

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

InputInjector::InputInjector(std::unique_ptr<platform::InputBackend> backend) : backend_(std::move(backend)) {}

void InputInjector::set_window_origin(double x, double y) {
  origin_x_ = x;
  origin_y_ = y;
  kLog.debug("Input injector window origin set to ({}, {})", vantrel::log::shortest_decimal(x),
             vantrel::log::shortest_decimal(y));
}

void InputInjector::enable() {
  enabled_ = true;
  kLog.info("Input injection enabled");
}

vantrel::Status InputInjector::inject(const types::InputEvent& event) {
  if (!enabled_) return {};
  return std::visit(
      [this](const auto& e) -> vantrel::Status {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, types::MouseMove>) {
          const PointerMotion motion = left_button_down_    ? PointerMotion::LeftDrag
                                       : right_button_down_ ? PointerMotion::RightDrag
                                                            : PointerMotion::Move;
          return backend_->pointer_motion(motion, origin_x_ + e.x, origin_y_ + e.y);
        } else if constexpr (std::is_same_v<E, types::MouseDown> || std::is_same_v<E, types::MouseUp>) {
          constexpr bool down = std::is_same_v<E, types::MouseDown>;
          // The state changes before the event is made, so it holds even when posting fails.
          if (e.button == types::MouseButton::Left) left_button_down_ = down;
          if (e.button == types::MouseButton::Right) right_button_down_ = down;
          return backend_->pointer_button(e.button, down, origin_x_ + e.x, origin_y_ + e.y);
        } else if constexpr (std::is_same_v<E, types::Scroll>) {
          return backend_->scroll(origin_x_ + e.x, origin_y_ + e.y, wheel_delta(e.dy));
        } else {
          constexpr bool down = std::is_same_v<E, types::KeyDown>;
          return backend_->key(e.key_code, down, modifier_flags(e.modifiers));
        }
      },
      event);
}

}  // namespace vantrel_host::input
