// The Mac desktop: window list and images (CoreGraphics, ScreenCaptureKit), synthetic input
// (CoreGraphics events, accessibility for the keyboard focus), the privacy probe and audio input
// (an AudioToolbox input queue). No framework header is included here: the rest of the program
// sees only the platform interface.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform.hpp"
#include "platform/window_identity.hpp"

namespace vantrel_host::platform::macos {

class WindowImager;

// Window enumeration, capture and positions, asking the window server afresh on every call.
// Safe to call from several threads at once.
// - Windows: the on-screen list without desktop elements, front to back; normal-level windows
//   with a number, an owner process, a title and bounds of at least 100 x 100 points.
// - Capture: the window's own image through `imager`, converted to RGBA; errors "Failed to
//   capture window (permission denied?)" (with the reason as its cause), "Failed to get data
//   provider", "Failed to copy image data".
// - Ids carry the window's generation (window_identity.hpp): a number that the window server
//   lists under another owner process or application than before names a new window, and the
//   old id is neither captured, located nor current again ("Window {} not found"). The owner is
//   checked in the same listing that gives a capture its bounds.
class MacWindowSource final : public WindowSource {
 public:
  explicit MacWindowSource(std::shared_ptr<WindowImager> imager);
  ~MacWindowSource() override;

  Result<std::vector<WindowInfo>> enumerate_windows() override;
  Result<CapturedImage> capture_window(std::uint64_t window_id) override;
  Status capture_window_into(std::uint64_t window_id, CapturedImage& image) override;
  Result<WindowPosition> get_window_position(std::uint64_t window_id) override;
  Result<bool> is_current(std::uint64_t window_id) override;

 private:
  std::shared_ptr<WindowImager> imager_;
  std::mutex mutex_;
  WindowIdentities identities_;
};

// Screen Recording (CGPreflightScreenCaptureAccess, CGRequestScreenCaptureAccess) and
// Accessibility (AXIsProcessTrusted, AXIsProcessTrustedWithOptions with the prompt option).
std::shared_ptr<PrivacyProbe> make_privacy_probe();

// Synthetic input posted to the HID event tap, in screen points (no rounding).
// - Mouse: moves and drags, left/right/middle buttons; a scroll warps the cursor to its point and
//   posts `wheel_delta` lines on the first wheel. Key codes and flags are macOS's own.
// - Targets: a pointer event reaches the front-most window whose bounds hold its point (windows
//   with alpha 0 let it through); a key event reaches the key window of the application that
//   has the keyboard focus (accessibility), found in the window list by its frame and title.
//   The input window's own windows are windows of its process above the normal level (menus,
//   pop-ups, panels) and untitled ones at the normal level (sheets, dialogs).
// - activate() leaves raising and focusing to the click that follows it, which the system
//   handles as a local click.
// - Every key and button pressed and not yet released is released by release_all() and on
//   destruction; a button where the cursor is.
Result<std::unique_ptr<InputBackend>> open_input();

// Records the default input device through an AudioToolbox input queue: `format` as 32-bit float
// interleaved samples, three buffers of `format.buffer_bytes()` cycling. Blocks wait in a queue
// of 32 for the reader; when it is full, new blocks are dropped. Errors: "Failed to create audio
// queue: {}", "Failed to start audio queue: {}" (the OSStatus).
Result<std::unique_ptr<AudioRecorder>> open_audio_queue(const AudioFormat& format);

// The whole backend, with `imager` taking the window images.
Platform make_platform(std::shared_ptr<WindowImager> imager);

}  // namespace vantrel_host::platform::macos
