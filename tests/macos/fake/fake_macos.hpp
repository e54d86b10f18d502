// The scripted fake of the Mac frameworks that the backend's C++ code calls (declared in
// ../shim/macos_frameworks.h). Tests script what the window server, the event system, the
// accessibility interface and AudioToolbox answer, and read back what the code asked for and
// posted. Every object the code gets from a Create or Copy call is counted until released, so a
// test can check that nothing leaks on any path; releasing an object twice is recorded as
// misuse. All functions are safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "macos_frameworks.h"

namespace fake_macos {

// Forgets everything scripted and recorded; objects still alive stay alive (and counted).
void reset();

// Objects handed out by Create and Copy calls and not yet released.
std::size_t objects_alive();
// Calls on objects that were not alive (a release too many, say), with the call's name.
std::vector<std::string> misuse();

// ---- values for scripted dictionaries ----

// One scripted CoreFoundation value, kept alive by the handle.
using Value = std::shared_ptr<const void>;
Value number(std::int64_t value);
Value real(double value);
Value text(std::string value);
Value null();  // kCFNull
Value dictionary(std::vector<std::pair<std::string, Value>> entries);
// A copy of `dict` with `key` set to `value`, or removed when `value` is empty.
Value with(const Value& dict, const std::string& key, Value value);

// ---- the window server ----

struct Window {
  std::int64_t number = 0;
  std::int64_t pid = 0;
  std::int64_t layer = 0;
  std::string owner;
  std::string title;
  double x = 0, y = 0, width = 0, height = 0;
  double alpha = 1;
};
// A complete window-list entry: every key the window server writes.
Value entry(const Window& window);

struct ListedWindow {
  Value entry;
  bool on_screen = true;  // false: minimized, hidden, or on another space
};
// The windows, front to back. CGWindowListCopyWindowInfo returns the on-screen ones (without
// negative layers when desktop elements are excluded), or with the including-window option the
// window of that number only, on screen or not.
void set_windows(std::vector<ListedWindow> windows);
// CGWindowListCopyWindowInfo returns NULL.
void fail_window_list(bool fail);
// Each call as "options relative-window".
std::vector<std::string> window_list_calls();

struct Image {
  std::size_t width = 0, height = 0, bytes_per_row = 0;
  std::vector<std::uint8_t> data;
  bool has_provider = true;
  bool copy_fails = false;  // CGDataProviderCopyData returns NULL
};
// A new image (counted until CGImageRelease) as ScreenCaptureKit would hand it over.
CGImageRef make_image(const Image& image);
// What CGWindowListCreateImage returns for a window number; no image scripted: NULL.
void set_window_image(std::uint32_t window, Image image);
struct ImageRequest {
  CGRect bounds;
  CGWindowListOption list_option;
  CGWindowID window;
  CGWindowImageOption image_option;
};
std::vector<ImageRequest> image_requests();

// ---- privacy ----

struct Privacy {
  bool screen_recording = false;       // CGPreflightScreenCaptureAccess
  bool accessibility = false;          // AXIsProcessTrusted
  bool screen_request_answer = false;  // CGRequestScreenCaptureAccess
  bool accessibility_request_answer = false;
};
void set_privacy(Privacy privacy);
// The calls made, in order; AXIsProcessTrustedWithOptions as "AXIsProcessTrustedWithOptions
// prompt=true|not true|absent" (the options dictionary's kAXTrustedCheckOptionPrompt).
std::vector<std::string> privacy_calls();

// ---- events ----

// Every posted event and cursor warp, in order, as text: "left-down (110.5, 220) button 0",
// "key 12 down flags 0x120000", "scroll line wheels 1 delta -2", "warp (1, 2)"; posts to any
// tap but the HID event tap are marked "[tap N]".
std::vector<std::string> posted();
// Event creation returns NULL.
void fail_event_creation(bool fail);
// Where CGEventCreate(NULL) says the cursor is.
void set_cursor(double x, double y);

// ---- accessibility ----

struct Focus {
  pid_t pid = 0;
  bool has_window = true;
  double x = 0, y = 0, width = 0, height = 0;
  std::string title;
};
// What the focused application and its focused window are; none: no application has the focus.
void set_focus(std::optional<Focus> focus);
// The error that asking for the focused application gives.
void set_focus_error(AXError error);
// The messaging timeouts set, in seconds.
std::vector<float> messaging_timeouts();

// ---- AudioToolbox ----

struct AudioScript {
  OSStatus new_input = 0;
  std::vector<OSStatus> allocate;  // per call, in order; missing ones succeed
  std::vector<OSStatus> enqueue;   // likewise
  OSStatus start = 0;
};
void set_audio(AudioScript script);
// "new-input", "allocate 7680", "enqueue 1" (the buffer's number, from 1), "start", "stop
// immediate", "dispose immediate".
std::vector<std::string> audio_calls();
std::optional<AudioStreamBasicDescription> audio_format();
// Whether the callback got the run loop and flags it should (none and 0).
bool audio_callback_on_own_thread();
// Fills the buffer enqueued longest ago with `bytes` and calls the queue's callback with it on
// this thread. False when the queue has no buffer enqueued or is disposed.
bool deliver_audio(const std::vector<std::uint8_t>& bytes);
// Buffers enqueued and not yet delivered.
std::size_t audio_buffers_enqueued();
// Queues created and not disposed.
std::size_t audio_queues_alive();

}  // namespace fake_macos
