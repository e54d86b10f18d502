// Remote mouse and keyboard events to synthetic input on the desktop.
//
// Event coordinates are relative to the shared window's top-left corner; the injector adds the
// window's screen position and posts the event through the platform's input backend. Given the
// window source, it asks for the input window's position at every pointer event, so input lands
// where the window is now, also after it moved; without it, the origin set last holds. It remembers which of the left and right buttons it pressed, so that a move
// while one is held is posted as a drag. Not thread-safe: the owner serialises the calls.
//
// Input reaches the input window and its own windows only. The desktop hands a posted event to
// whatever is under the pointer or holds the keyboard focus, so before posting, the injector asks
// the backend where the event would go:
// - a pointer event whose point lies on another window (one covering the input window, the
//   window manager's frame, the desktop) is dropped with a DEBUG line naming that window;
// - a key event while another window has the keyboard focus is dropped likewise, and the keys
//   still held are released, so that they do not act on that window;
// - a button release that is dropped still lets the button go, where the pointer already is;
// - a left or right press on the input window (or a dialog of it) focuses and raises that window
//   first when the focus is elsewhere, as a local click would. Nothing else moves the focus;
// - a key that the desktop takes for itself (its window manager's and services' shortcuts, see
//   InputBackend::desktop_shortcut) is never posted, nor the release of such a key;
// - after each key press the focus is looked at again: when it left the input window, the keys
//   still held are released at once;
// - given the window source, every event is dropped once the input window is gone or its id
//   names another window (platform::WindowSource::is_current), with one line in the log, until
//   another input window is set.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.hpp"
#include "vantrel/core/result.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host::input {

class InputInjector {
 public:
  // Created disabled, with origin (0, 0). With `windows`, the input window's position and
  // identity are checked at every event.
  explicit InputInjector(std::unique_ptr<platform::InputBackend> backend,
                         std::shared_ptr<platform::WindowSource> windows = nullptr);

  void set_window_origin(double x, double y);
  // The window input is for; until it is set (or while it is 0) every pointer and key event is
  // dropped.
  void set_input_window(std::uint64_t window_id);
  void enable();

  // Releases every key and button the injector pressed and has not released, for example when
  // the client that pressed them leaves.
  void release_held_input();

  // Posts one event; a disabled injector drops it and succeeds. The error is the text of the
  // event that could not be created or posted.
  vantrel::Status inject(const vantrel_shared::types::InputEvent& event);

  double origin_x() const { return origin_x_; }
  double origin_y() const { return origin_y_; }
  std::uint64_t input_window() const { return input_window_; }
  bool enabled() const { return enabled_; }
  bool left_button_down() const { return left_button_down_; }
  bool right_button_down() const { return right_button_down_; }

 private:
  vantrel::Result<platform::InputTarget> pointer_target(double x, double y);
  vantrel::Result<platform::InputTarget> keyboard_target();
  void focus_for_click(const platform::InputTarget& clicked);
  // Whether the input window is still the window that was set (logs once when it is not, and
  // lets go of what is held); for pointer events also takes its current position as the origin.
  bool input_window_present(bool pointer);
  vantrel::Status inject_key(std::uint16_t key_code, bool down, std::uint64_t flags);

  std::unique_ptr<platform::InputBackend> backend_;
  std::shared_ptr<platform::WindowSource> windows_;
  bool gone_reported_ = false;
  // Keys whose press was a desktop shortcut: their release is not posted either.
  std::vector<std::uint16_t> withheld_keys_;
  double origin_x_ = 0.0;
  double origin_y_ = 0.0;
  std::uint64_t input_window_ = 0;
  bool enabled_ = false;
  bool left_button_down_ = false;
  bool right_button_down_ = false;
};

// The wheel delta of a scroll: -dy truncated toward zero, saturated to 32 bits (NaN is 0).
std::int32_t wheel_delta(double dy);

// The key-event flag mask of a modifier set.
std::uint64_t modifier_flags(const vantrel_shared::types::Modifiers& modifiers);

}  // namespace vantrel_host::input
