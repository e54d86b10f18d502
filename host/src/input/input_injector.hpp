// Remote mouse and keyboard events to synthetic input on the desktop.
//
// Event coordinates are relative to the shared window's top-left corner; the injector adds the
// window's screen position (set once per session) and posts the event through the platform's
// input backend. It remembers which of the left and right buttons it pressed, so that a move
// while one is held is posted as a drag. Not thread-safe: the owner serialises the calls.
#pragma once

#include <memory>

#include "platform/platform.hpp"
#include "vantrel/core/result.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host::input {

class InputInjector {
 public:
  // Created disabled, with origin (0, 0).
  explicit InputInjector(std::unique_ptr<platform::InputBackend> backend);

  void set_window_origin(double x, double y);
  void enable();

  // Posts one event; a disabled injector drops it and succeeds. The error is the text of the
  // event that could not be created or posted.
  vantrel::Status inject(const vantrel_shared::types::InputEvent& event);

  double origin_x() const { return origin_x_; }
  double origin_y() const { return origin_y_; }
  bool enabled() const { return enabled_; }
  bool left_button_down() const { return left_button_down_; }
  bool right_button_down() const { return right_button_down_; }

 private:
  std::unique_ptr<platform::InputBackend> backend_;
  double origin_x_ = 0.0;
  double origin_y_ = 0.0;
  bool enabled_ = false;
  bool left_button_down_ = false;
  bool right_button_down_ = false;
};

// The wheel delta of a scroll: -dy truncated toward zero, saturated to 32 bits (NaN is 0).
std::int32_t wheel_delta(double dy);

// The key-event flag mask of a modifier set.
std::uint64_t modifier_flags(const vantrel_shared::types::Modifiers& modifiers);

}  // namespace vantrel_host::input
