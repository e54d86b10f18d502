// The Linux desktop through X11: window list and images (XCB with Composite and MIT-SHM),
// synthetic input (XTEST) and the privacy probe, which has nothing to ask on X11. No X11
// header is included here: the rest of the program sees only the platform interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.hpp"

namespace vantrel_host::platform::x11 {

// The X11 modifier that the Command key and the command flag of key events become. Super is
// the key in Command's place on PC keyboards; Control is what most Linux applications use for
// the shortcuts that take Command on macOS (copy, paste, save ...).
enum class CommandKey : std::uint8_t { Super, Control };

struct InputOptions {
  std::string display;  // empty: the DISPLAY environment variable
  CommandKey command_key = CommandKey::Super;
};

// Window enumeration and capture on one X display. The connection is opened on first use and
// opened again after it broke; until then nothing is connected. Safe to call from several
// threads (calls are serialised).
class X11WindowSource final : public WindowSource {
 public:
  explicit X11WindowSource(std::string display = {});  // empty: the DISPLAY environment variable
  ~X11WindowSource() override;

  Result<std::vector<WindowInfo>> enumerate_windows() override;
  Result<CapturedImage> capture_window(std::uint64_t window_id) override;
  Status capture_window_into(std::uint64_t window_id, CapturedImage& image) override;
  Result<WindowPosition> get_window_position(std::uint64_t window_id) override;
  // From the DAMAGE extension (and the window's resizes, maps and unmaps); always true without it.
  Result<bool> window_changed(std::uint64_t window_id) override;
  // Sleeps on the X connection until a damage or structure event arrives.
  bool wait_for_change(const std::vector<std::uint64_t>& window_ids, std::chrono::milliseconds timeout) override;

  // How images are read ("Composite + MIT-SHM", "Composite + GetImage", "MIT-SHM",
  // "GetImage"); empty before the first capture.
  std::string capture_method();

 private:
  struct Session;
  Result<Session*> session();
  // After a capture that redirected the window: waits until its application has painted it
  // again (its drawing has stopped for a moment), at most a fraction of a second.
  static void wait_for_repaint(Session& session, std::uint32_t window);

  std::mutex mutex_;
  std::string display_;
  std::unique_ptr<Session> session_;
};

// Reports both privacy permissions as unavailable: an X server lets every client that may
// connect read windows and post input.
std::shared_ptr<PrivacyProbe> make_privacy_probe();

// Synthetic input on the display through XTEST, connected at once (and again after the
// connection broke). Errors name the display.
// - Positions are root-window pixels: a point is floored to the pixel that holds it. Every
//   button and scroll event first moves the pointer to its point; all motion kinds are the
//   same XTEST motion (the server knows which buttons are down).
// - Buttons: left 1, middle 2, right 3. A scroll is |wheel_delta| clicks of button 4 (up,
//   positive) or 5 (down), at most 100 per event; a zero delta only moves the pointer.
// - Keys: macOS virtual key codes by their US-keyboard position. The modifiers that the flags
//   ask for and that are not held already are pressed before the key and released after it.
//   A keysym the keymap lacks is bound to a spare keycode, which is unbound again when the
//   backend is destroyed.
// - Every key and button pressed and not yet released is released by release_all() and on
//   destruction.
// - Targets: the window a pointer event would reach is the deepest window at its pixel (clamped
//   to the screen); key events reach the focus window, or the window under the pointer while
//   the focus is PointerRoot or the root. The input window's own windows are its subwindows,
//   windows whose WM_TRANSIENT_FOR leads to it, and override-redirect windows of its X client
//   or process (X-Resource, else _NET_WM_PID). activate() asks the window manager through
//   _NET_ACTIVE_WINDOW and raises and focuses the window itself too.
Result<std::unique_ptr<InputBackend>> open_input(const InputOptions& options = {});

}  // namespace vantrel_host::platform::x11
