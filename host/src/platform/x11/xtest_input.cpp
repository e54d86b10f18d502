// Synthetic input through XTEST, in root-window pixels.
#include <X11/keysym.h>
#include <xcb/res.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/window_identity.hpp"
#include "platform/x11/atoms.hpp"
#include "platform/x11/desktop_shortcuts.hpp"
#include "platform/x11/input_target.hpp"
#include "platform/x11/keyboard_map.hpp"
#include "platform/x11/mac_key_table.hpp"
#include "platform/x11/x11_backend.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::x11 {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::input::x11"};

constexpr const char* kMoveFailed = "Failed to create mouse move event";
constexpr const char* kScrollFailed = "Failed to create scroll event";

// A wheel click is a press and a release of button 4 (up) or 5 (down), so a scroll costs two
// events per click: a client's absurd delta must not flood the server.
constexpr std::int32_t kMaxWheelClicks = 100;

constexpr std::uint8_t kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3, kWheelUp = 4, kWheelDown = 5;

// How long the answer to "does another client grab this combination" is kept.
constexpr std::chrono::seconds kGrabProbeLifetime{10};

// The core modifier masks of a combination, as window managers grab them (Alt is Mod1 and Super
// Mod4 on every common keymap).
std::uint16_t modifier_mask(const HeldModifiers& m) {
  std::uint16_t mask = 0;
  if (m.shift) mask |= XCB_MOD_MASK_SHIFT;
  if (m.control) mask |= XCB_MOD_MASK_CONTROL;
  if (m.alt) mask |= XCB_MOD_MASK_1;
  if (m.super) mask |= XCB_MOD_MASK_4;
  return mask;
}

HeldModifiers operator|(HeldModifiers a, const HeldModifiers& b) {
  a.shift |= b.shift;
  a.control |= b.control;
  a.alt |= b.alt;
  a.super |= b.super;
  return a;
}

std::uint8_t x_button(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return kButtonLeft;
    case MouseButton::Right:
      return kButtonRight;
    case MouseButton::Middle:
      return kButtonMiddle;
  }
  return kButtonLeft;
}

// The pixel that holds the point: X positions are whole pixels.
std::int16_t to_pixel(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::floor(v), -32768.0, 32767.0));
}

// A window id as X knows it: the window number it carries (whether the id still names that
// window is the caller's to check, see window_identity.hpp).
xcb_window_t x_window(std::uint64_t id) {
  if (!well_formed_window_id(id)) return XCB_WINDOW_NONE;
  return static_cast<xcb_window_t>(window_number(id));
}

class XTestInput final : public InputBackend {
 public:
  explicit XTestInput(InputOptions options) : options_(std::move(options)) {}

  ~XTestInput() override {
    release_all();
    if (connection_ && keyboard_) keyboard_->unbind_all(*connection_);
  }

  Status connect() {
    auto connection = XcbConnection::open(options_.display);
    if (!connection) return connection.error();
    if (!has_extension(**connection, &xcb_test_id)) {
      return Error(fmt::format("X display {} has no XTEST extension",
                               vantrel::log::debug_quoted((*connection)->display())));
    }
    auto keyboard = KeyboardMap::load(**connection);
    if (!keyboard) return keyboard.error();
    auto atoms = Atoms::intern(**connection);
    if (!atoms) return atoms.error();
    has_resource_extension_ = has_extension(**connection, &xcb_res_id);
    connection_ = std::move(connection).value();
    keyboard_ = std::move(keyboard).value();
    atoms_ = std::move(atoms).value();
    return {};
  }

  const std::string& display() const { return connection_->display(); }

  Status pointer_motion(PointerMotion, double x, double y) override {
    // A drag is a motion while the button is down, which the server knows: all kinds move alike.
    if (auto moved = move_to(x, y); !moved) return moved.error().context(kMoveFailed);
    return {};
  }

  Status pointer_button(MouseButton button, bool down, double x, double y) override {
    const char* failed = down ? "Failed to create mouse down event" : "Failed to create mouse up event";
    if (auto moved = move_to(x, y); !moved) return moved.error().context(failed);
    const std::uint8_t b = x_button(button);
    if (auto posted = post(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b); !posted) {
      return posted.error().context(failed);
    }
    if (down) {
      if (std::find(held_buttons_.begin(), held_buttons_.end(), b) == held_buttons_.end()) held_buttons_.push_back(b);
    } else {
      std::erase(held_buttons_, b);
    }
    return {};
  }

  Status scroll(double x, double y, std::int32_t wheel_delta) override {
    if (auto moved = move_to(x, y); !moved) return moved.error().context(kScrollFailed);
    const std::uint8_t button = wheel_delta > 0 ? kWheelUp : kWheelDown;
    const std::int64_t clicks = std::min<std::int64_t>(std::llabs(std::int64_t{wheel_delta}), kMaxWheelClicks);
    for (std::int64_t i = 0; i < clicks; ++i) {
      if (auto pressed = post(XCB_BUTTON_PRESS, button); !pressed) return pressed.error().context(kScrollFailed);
      if (auto released = post(XCB_BUTTON_RELEASE, button); !released) return released.error().context(kScrollFailed);
    }
    return {};
  }

  Status key(std::uint16_t key_code, bool down, std::uint64_t flags) override {
    const char* failed = down ? "Failed to create key down event" : "Failed to create key up event";
    if (auto ready = ensure(); !ready) return ready.error().context(failed);
    const auto keysym = keysym_for_mac_key(key_code, options_.command_key);
    if (!keysym) return Error(fmt::format("No X11 key for key code {}", key_code)).context(failed);
    auto keycode = lookup(*keysym);
    if (!keycode) return keycode.error().context(failed);

    // The modifiers the flags ask for and that are not held yet go down before the key and up
    // after it, so the key arrives with exactly that modifier state added.
    std::vector<xcb_keycode_t> added;
    for (const auto& [flag, modifier] : modifier_keysyms()) {
      if ((flags & flag) == 0) continue;
      auto code = lookup(modifier);
      if (!code) return code.error().context(failed);
      if (*code == *keycode || is_held(*code) || std::find(added.begin(), added.end(), *code) != added.end()) continue;
      if (auto pressed = press_key(*code, true); !pressed) return pressed.error().context(failed);
      added.push_back(*code);
    }
    Status result = press_key(*keycode, down);
    if (result) {
      if (down) {
        held_modifiers_[*keycode] = modifier_of(*keysym);
      } else {
        held_modifiers_.erase(*keycode);
      }
    }
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      if (auto released = press_key(*it, false); !released && result) result = released;
    }
    if (!result) return result.error().context(failed);
    return {};
  }

  bool desktop_shortcut(std::uint16_t key_code, std::uint64_t flags) override {
    const auto keysym = keysym_for_mac_key(key_code, options_.command_key);
    if (!keysym) return false;  // not a key this backend posts at all
    HeldModifiers m;
    m.shift = (flags & kFlagShift) != 0;
    m.control = (flags & kFlagControl) != 0;
    m.alt = (flags & kFlagAlternate) != 0;
    if ((flags & kFlagCommand) != 0) {
      (options_.command_key == CommandKey::Super ? m.super : m.control) = true;
    }
    // Modifier keys this backend holds down count, whatever the event's own flags say.
    for (const auto& [code, held] : held_modifiers_) m = m | held;
    if (is_desktop_shortcut(*keysym, m)) return true;
    if (modifier_of(*keysym).shift || modifier_of(*keysym).control || modifier_of(*keysym).alt) return false;
    return grabbed_by_another_client(*keysym, modifier_mask(m));
  }

  Result<InputTarget> pointer_target(std::uint64_t input_window, double x, double y) override {
    if (auto ready = ensure(); !ready) return ready.error();
    return pointer_target_at(desktop(), x_window(input_window), to_pixel(x), to_pixel(y));
  }

  Result<InputTarget> keyboard_target(std::uint64_t input_window) override {
    if (auto ready = ensure(); !ready) return ready.error();
    return keyboard_focus_target(desktop(), x_window(input_window));
  }

  Status activate(std::uint64_t window_id) override {
    if (x_window(window_id) == XCB_WINDOW_NONE) return Error(fmt::format("Window {} does not exist", window_id));
    if (auto ready = ensure(); !ready) return ready;
    return activate_window(desktop(), x_window(window_id));
  }

  Status release_button(MouseButton button) override {
    const std::uint8_t b = x_button(button);
    if (std::find(held_buttons_.begin(), held_buttons_.end(), b) == held_buttons_.end()) return {};
    if (auto ready = ensure(); !ready) return ready;
    // A new connection has let go of everything held, this button too.
    if (std::find(held_buttons_.begin(), held_buttons_.end(), b) == held_buttons_.end()) return {};
    if (auto posted = post(XCB_BUTTON_RELEASE, b); !posted) return posted;
    std::erase(held_buttons_, b);
    return {};
  }

  Status release_keys() override {
    if (held_keys_.empty()) return {};
    if (auto ready = ensure(); !ready) return ready;
    while (!held_keys_.empty()) {
      if (auto released = press_key(held_keys_.back(), false); !released) return released;
    }
    return {};
  }

  void release_all() override {
    if (held_keys_.empty() && held_buttons_.empty()) return;
    if (auto ready = ensure(); !ready) {
      kLog.warn("Could not release held keys and buttons: {}", ready.error().message());
      return;
    }
    release_held();
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint32_t>> modifier_keysyms() const {
    return {{kFlagShift, XK_Shift_L},
            {kFlagControl, XK_Control_L},
            {kFlagAlternate, XK_Alt_L},
            {kFlagCommand, command_keysym(options_.command_key)}};
  }

  bool is_held(xcb_keycode_t code) const {
    return std::find(held_keys_.begin(), held_keys_.end(), code) != held_keys_.end();
  }

  Result<xcb_keycode_t> lookup(std::uint32_t keysym) {
    return keyboard_->keycode_for(*connection_, keysym, [this](xcb_keycode_t code) { return is_held(code); });
  }

  // A connection that broke is opened again; what was held on the old one is released on the
  // new one, since the server keeps it pressed.
  Status ensure() {
    if (connection_ && !connection_->broken()) return {};
    if (connection_) kLog.warn("{}; connecting again", connection_->lost().message());
    connection_.reset();
    keyboard_.reset();
    if (auto connected = connect(); !connected) return connected;
    release_held();
    return {};
  }

  void release_held() {
    for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) {
      (void)post(XCB_KEY_RELEASE, *it);
    }
    for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it) {
      (void)post(XCB_BUTTON_RELEASE, *it);
    }
    held_keys_.clear();
    held_buttons_.clear();
    held_modifiers_.clear();
    const auto sync = xcb_get_input_focus(connection_->get());
    (void)connection_->wait<xcb_get_input_focus_reply_t>(sync.sequence);
  }

  Status press_key(xcb_keycode_t code, bool down) {
    if (auto posted = post(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code); !posted) return posted;
    if (down) {
      if (!is_held(code)) held_keys_.push_back(code);
    } else {
      std::erase(held_keys_, code);
      held_modifiers_.erase(code);
    }
    return {};
  }

  // Whether another client (the window manager, a desktop daemon) holds a passive grab of the
  // key with these modifiers on the root window: such a key goes to it, not to the focused
  // window. The server refuses a second grab of the same combination (BadAccess); a grab that
  // succeeds is let go at once. Tried with the lock modifiers (Caps Lock, Num Lock) too, since
  // desktops grab every variant. Answers are kept for a while.
  bool grabbed_by_another_client(std::uint32_t keysym, std::uint16_t mask) {
    if (auto ready = ensure(); !ready) return false;
    auto keycode = lookup(keysym);
    if (!keycode) return false;
    const auto now = std::chrono::steady_clock::now();
    const auto key = std::make_pair(*keycode, mask);
    if (auto it = grab_probes_.find(key); it != grab_probes_.end() && now - it->second.first < kGrabProbeLifetime) {
      return it->second.second;
    }
    bool grabbed = false;
    constexpr std::uint16_t kLock = XCB_MOD_MASK_LOCK, kNumLock = XCB_MOD_MASK_2;
    for (const std::uint16_t locks : {std::uint16_t{0}, kLock, kNumLock, std::uint16_t(kLock | kNumLock)}) {
      const std::uint16_t modifiers = static_cast<std::uint16_t>(mask | locks);
      const auto cookie = xcb_grab_key_checked(connection_->get(), 1, connection_->root(), modifiers, *keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (auto done = connection_->check(cookie); done) {
        xcb_ungrab_key(connection_->get(), *keycode, connection_->root(), modifiers);
        connection_->flush();
      } else if (!connection_->broken()) {
        grabbed = true;  // BadAccess: someone else has it
        break;
      }
    }
    if (grab_probes_.size() > 256) grab_probes_.clear();
    grab_probes_[key] = {now, grabbed};
    return grabbed;
  }

  Status move_to(double x, double y) {
    if (auto ready = ensure(); !ready) return ready;
    return post(XCB_MOTION_NOTIFY, 0, to_pixel(x), to_pixel(y));
  }

  // One event, sent at once: the server merges motion events that arrive together.
  Status post(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(connection_->get(), type, detail, XCB_CURRENT_TIME, connection_->root(), x, y, 0);
    connection_->flush();
    handle_events();
    if (connection_->broken()) return connection_->lost();
    return {};
  }

  void handle_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->get())) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY) {
        keyboard_->invalidate();
      } else if (type == 0) {
        kLog.debug("Input request failed: {}", describe_x_error(*reinterpret_cast<xcb_generic_error_t*>(event)));
      }
      std::free(event);
    }
  }

  Display desktop() const { return {*connection_, atoms_, has_resource_extension_}; }

  InputOptions options_;
  std::unique_ptr<XcbConnection> connection_;
  std::optional<KeyboardMap> keyboard_;
  Atoms atoms_;
  bool has_resource_extension_ = false;
  std::vector<xcb_keycode_t> held_keys_;      // in the order pressed
  std::vector<std::uint8_t> held_buttons_;
  std::map<xcb_keycode_t, HeldModifiers> held_modifiers_;  // held keys that are modifiers
  std::map<std::pair<xcb_keycode_t, std::uint16_t>, std::pair<std::chrono::steady_clock::time_point, bool>> grab_probes_;
};

}  // namespace

Result<std::unique_ptr<InputBackend>> open_input(const InputOptions& options) {
  auto input = std::make_unique<XTestInput>(options);
  if (auto connected = input->connect(); !connected) return connected.error();
  kLog.debug("Posting input on X display {} with XTEST (Command as {})", vantrel::log::debug_quoted(input->display()),
             options.command_key == CommandKey::Super ? "Super" : "Control");
  return std::unique_ptr<InputBackend>(std::move(input));
}

}  // namespace vantrel_host::platform::x11
