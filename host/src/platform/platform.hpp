// The desktop as the host sees it: windows, window images, synthetic input, the privacy
// permissions that guard them, and audio input. The core (modes, session, streaming engine)
// uses only these interfaces; each operating system implements them in its own folder
// (x11/ and pulse/ on Linux), and no window-system or sound-server header is seen outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vantrel/core/result.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host::platform {

using vantrel::Error;
using vantrel::Result;
using vantrel::Status;
using vantrel_shared::types::MouseButton;
using vantrel_shared::types::WindowInfo;

// One window image: width x height pixels, rows top to bottom, each pixel R, G, B, A, no row
// padding (data.size() == width * height * 4).
struct CapturedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;
};

// The top-left corner of a window in screen coordinates: the origin that capture and input use.
struct WindowPosition {
  double x = 0;
  double y = 0;
};

// Window enumeration and capture. Safe to call from several threads at once.
class WindowSource {
 public:
  virtual ~WindowSource() = default;

  // The shareable top-level windows, front to back, each with permission Observe. Error:
  // "Failed to get window list".
  virtual Result<std::vector<WindowInfo>> enumerate_windows() = 0;

  // One window's own pixels, also when other windows cover it.
  virtual Result<CapturedImage> capture_window(std::uint64_t window_id) = 0;

  // The same image written into `image`, reusing the memory its buffer already has: a stream
  // that hands every frame's buffer back captures without allocating. On an error `image`
  // holds no picture (its buffer may still be reused).
  virtual Status capture_window_into(std::uint64_t window_id, CapturedImage& image) {
    auto captured = capture_window(window_id);
    if (!captured) return captured.error();
    image = std::move(*captured);
    return {};
  }

  // Errors: "Failed to get window list", "Window {} not found", "Failed to get bounds for
  // window {}".
  virtual Result<WindowPosition> get_window_position(std::uint64_t window_id) = 0;

  // Whether the window's image may differ from what it was when this was last asked for that
  // window: true the first time, whenever the backend lost track, and always where it cannot
  // tell (the default). A capture loop asks before each capture and leaves unchanged windows
  // alone; it never misses a change, though it may be told of one that left the image as it was.
  virtual Result<bool> window_changed(std::uint64_t window_id) {
    (void)window_id;
    return true;
  }

  // Whether the id still names the window it named when it was listed: false once that window is
  // gone or its application or process changed, even when the window server has given its number
  // to another window since (window_identity.hpp). A window that is only hidden is still
  // current. Backends that cannot tell say true.
  virtual Result<bool> is_current(std::uint64_t window_id) {
    (void)window_id;
    return true;
  }

  // Calls `notify`, from a thread of the backend's, whenever the windows may have changed: a
  // window appeared, went away, was hidden or shown, or changed its application or process.
  // `notify` must return at once and must not call back into the source. Backends that cannot
  // tell never call it; their callers look again now and then.
  virtual void watch_changes(std::function<void()> notify) { (void)notify; }

  // Waits until one of the windows (each asked about with `window_changed` before) may have
  // changed, at most `timeout`: true as soon as one may have (at once where the backend cannot
  // tell, the default), false when the time ran out. It may wake without a change, and never
  // sleeps through one for longer than `timeout`.
  virtual bool wait_for_change(const std::vector<std::uint64_t>& window_ids, std::chrono::milliseconds timeout) {
    (void)window_ids;
    (void)timeout;
    return true;
  }
};

// --- privacy permissions ---

enum class PermissionStatus : std::uint8_t { Granted = 0, Denied = 1, Unavailable = 2 };

struct PermissionSummary {
  PermissionStatus screen_recording = PermissionStatus::Unavailable;
  PermissionStatus accessibility = PermissionStatus::Unavailable;
};

class PrivacyProbe {
 public:
  virtual ~PrivacyProbe() = default;
  // The current state of both permissions, without prompting or logging.
  virtual PermissionSummary check() = 0;
  // Asks the system for screen recording (it may prompt) and logs the outcome.
  virtual PermissionStatus request_screen_recording_permission() = 0;
  // Asks the system for the accessibility permission (it may prompt) and logs the outcome.
  virtual void request_accessibility_permission() = 0;
};

// --- synthetic input ---

// How a pointer movement is posted: a plain move, or a drag with the left or right button held.
enum class PointerMotion : std::uint8_t { Move, LeftDrag, RightDrag };

// Modifier flags of a key event, as the macOS event flag mask defines them.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// How the window that an input event would reach relates to the input window (the one window
// remote clients may control).
enum class InputTargetKind : std::uint8_t {
  InputWindow,  // the input window itself or one of its subwindows
  Transient,    // a window transient for it, directly or through other transients: its dialogs
  Popup,        // an override-redirect window of its own client or process: its menus, tooltips
  Other,        // anything else: other applications, the window manager's frames, the desktop
};

// The window that an input event would reach. `window_id` is the top-level window (the input
// window for its subwindows); 0 when no window would get the event. Title and application name
// are filled, where the window has them, for Other windows only.
struct InputTarget {
  InputTargetKind kind = InputTargetKind::Other;
  std::uint64_t window_id = 0;
  std::string title;
  std::string app_name;

  // Whether an event may go there: the input window or one of its own windows.
  bool permitted() const { return kind != InputTargetKind::Other; }
};

// Posts synthetic events into the desktop's input stream, in screen coordinates. Key codes are
// macOS virtual key codes; a backend maps them to its own keys. Each posting call returns the
// error text of the event it could not create.
//
// The desktop delivers a posted event to whatever is under the pointer (mouse) or holds the
// keyboard focus (keys); the target queries tell the caller where that is, so that it posts only
// what would reach the input window.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual Status pointer_motion(PointerMotion motion, double x, double y) = 0;
  virtual Status pointer_button(MouseButton button, bool down, double x, double y) = 0;
  // Moves the pointer to (x, y), then posts `wheel_delta` line clicks (positive: up/away).
  virtual Status scroll(double x, double y, std::int32_t wheel_delta) = 0;
  virtual Status key(std::uint16_t key_code, bool down, std::uint64_t flags) = 0;

  // Whether a key with these flags (and the modifier keys this backend holds down) would be
  // taken by the desktop itself, its window manager or a desktop service, rather than reach the
  // focused window: switching or closing windows, desktops or sessions, launching programs,
  // screenshots, volume, media and power keys. Such keys are never posted.
  virtual bool desktop_shortcut(std::uint16_t key_code, std::uint64_t flags) {
    (void)key_code, (void)flags;
    return false;
  }

  // The window that a pointer event at the screen point (x, y) would reach now.
  virtual Result<InputTarget> pointer_target(std::uint64_t input_window, double x, double y) = 0;
  // The window that key events would reach now: the one with the keyboard focus.
  virtual Result<InputTarget> keyboard_target(std::uint64_t input_window) = 0;
  // Raises the window and gives it the keyboard focus, as a local click on it would.
  virtual Status activate(std::uint64_t window_id) = 0;

  // Releases the button where the pointer is, without moving it, when this backend holds it
  // pressed; does nothing otherwise.
  virtual Status release_button(MouseButton button) = 0;
  // Releases every key this backend pressed and has not released.
  virtual Status release_keys() = 0;
  // Releases every key and button this backend pressed and has not released.
  virtual void release_all() = 0;
};

// --- audio input ---

struct AudioFormat {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  std::uint32_t buffer_ms = 20;

  std::uint32_t bytes_per_frame() const { return 4u * channels; }
  std::uint32_t frames_per_buffer() const { return sample_rate * buffer_ms / 1000; }
  std::uint32_t buffer_bytes() const { return frames_per_buffer() * bytes_per_frame(); }
};

// One open recording stream of the default input: 32-bit float little-endian samples, channels
// interleaved. Closed when destroyed; the object may be destroyed on another thread than the one
// that opened it.
class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  // Blocks until the next recorded block is in `block` and returns the number of bytes written
  // to its front: normally the whole block; 0 when the input delivered nothing this time. An
  // error means the stream is gone (its text is the sound server's).
  virtual Result<std::size_t> read_block(std::span<std::uint8_t> block) = 0;
  // Ends a `read_block` that waits, now or later, with an error; called from another thread
  // while the owner stops the stream. A backend whose reads cannot wait for ever may ignore it.
  virtual void interrupt() {}
};

// --- the whole platform ---

// Which key of this desktop a remote client's Command (the macOS command key) presses.
enum class CommandKey : std::uint8_t { Super, Control };

struct PlatformOptions {
  CommandKey command_key = CommandKey::Control;
};

struct Platform {
  std::shared_ptr<WindowSource> windows;
  std::shared_ptr<PrivacyProbe> privacy;
  std::function<Result<std::unique_ptr<InputBackend>>()> open_input;
  std::function<Result<std::unique_ptr<AudioRecorder>>(const AudioFormat&)> open_audio;
};

// The platform of the machine the program runs on. Connections to the window system and the
// sound server are made on first use, so this never fails.
Platform native_platform(const PlatformOptions& options = {});

}  // namespace vantrel_host::platform
