// The Linux desktop through X11: window list and images (XCB with Composite and MIT-SHM),
// synthetic input (XTEST) and the privacy probe, which has nothing to ask on X11. No X11
// header is included here: the rest of the program sees only the platform interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/window_identity.hpp"

namespace vantrel_host::platform::x11 {

// The X11 modifier that the Command key and the command flag of key events become. Super is
// the key in Command's place on PC keyboards; Control is what most Linux applications use for
// the shortcuts that take Command on macOS (copy, paste, save ...).
enum class CommandKey : std::uint8_t { Super, Control };

struct InputOptions {
  std::string display;  // empty: the DISPLAY environment variable
  CommandKey command_key = CommandKey::Control;
};

// Window enumeration and capture on one X display. The connection is opened on first use and
// opened again after it broke; until then nothing is connected. Safe to call from several
// threads (calls are serialised).
//
// Window ids carry the window's generation (window_identity.hpp): the source follows every listed
// window through the X server's events, and an id whose window was destroyed, or whose class or
// process changed, is neither captured nor located again ("Window {} is gone", "Window {} not
// found"), even when its number names another window by then. A capture is checked after its
// image arrived, so no image of a window that replaced the listed one is ever returned. After a
// reconnection every id listed before is retired (changes went unseen meanwhile).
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
  Result<bool> is_current(std::uint64_t window_id) override;
  // From a thread of its own that reads the connection's events as they come.
  void watch_changes(std::function<void()> notify) override;
  // Sleeps until a damage or structure event arrives: on the watcher's word while it runs,
  // else on the X connection itself.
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

  void watch_loop();
  // Hands the events that arrived to the trackers; true when the window list may have changed.
  bool dispatch_changes(Session& session);

  std::mutex mutex_;
  std::string display_;
  WindowIdentities identities_;  // outlives the connections: ids stay unique across them
  std::unique_ptr<Session> session_;
  std::uint64_t sessions_opened_ = 0;

  // Signalled (under mutex_) each time the watcher has handed the arrived events on.
  std::condition_variable events_dispatched_;
  std::atomic<bool> watching_{false};

  std::function<void()> notify_;
  std::thread watcher_;
  std::mutex watcher_mutex_;
  std::condition_variable watcher_wake_;
  bool stopping_ = false;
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
