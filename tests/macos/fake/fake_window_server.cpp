// The window list, window images and the privacy permissions.
#include <fmt/format.h>

#include <cmath>
#include <map>

#include "fake_objects.hpp"

namespace fake_macos {
namespace {

// Shared scripted state of the window-server fake, read and written under state_mutex() by the
// functions below. windows keeps the order tests give it, which the window list returns unchanged;
// images is keyed by window number; the call and request vectors grow in arrival order for tests
// to compare.
struct WindowServer {
  std::vector<ListedWindow> windows;
  bool fail_list = false;
  std::vector<std::string> list_calls;
  std::map<std::uint32_t, Image> images;
  std::vector<ImageRequest> image_requests;
  Privacy privacy;
  std::vector<std::string> privacy_calls;
};

// A function-local static is built on first use; reset_window_server replaces it wholesale rather
// than clearing fields one by one.
WindowServer& server() {
  static WindowServer s;
  return s;
}

// Finds a listed window's integer field by key, taking every key as a string object. A real number
// is truncated toward zero (3.9 gives 3), a matching key whose value is not a number is skipped,
// and no match gives nullopt.
std::optional<std::int64_t> integer_of(const Value& dict, const std::string& key) {
  auto* d = static_cast<__CFDictionary*>(object_of(dict));
  for (auto& [k, v] : d->entries) {
    if (static_cast<__CFString*>(k)->text != key || v->type != kNumber) continue;
    auto* n = static_cast<__CFNumber*>(v);
    return n->is_real ? static_cast<std::int64_t>(n->real) : n->integer;
  }
  return std::nullopt;
}

}  // namespace

void reset_window_server() {
  std::lock_guard lock(state_mutex());
  // Assigning a fresh WindowServer drops scripted windows, images and privacy answers together
  // with every recorded call.
  server() = WindowServer{};
}

// Builds the dictionary a listed window appears as, under the CoreGraphics key names; bounds are a
// nested dictionary of reals, while sharing state, store type and memory usage are fixed.
Value entry(const Window& w) {
  return dictionary({
      {"kCGWindowNumber", number(w.number)},
      {"kCGWindowOwnerPID", number(w.pid)},
      {"kCGWindowLayer", number(w.layer)},
      {"kCGWindowOwnerName", text(w.owner)},
      {"kCGWindowName", text(w.title)},
      {"kCGWindowBounds", dictionary({{"X", real(w.x)}, {"Y", real(w.y)}, {"Width", real(w.width)},
                                      {"Height", real(w.height)}})},
      {"kCGWindowAlpha", real(w.alpha)},
      {"kCGWindowSharingState", number(1)},
      {"kCGWindowStoreType", number(1)},
      {"kCGWindowMemoryUsage", number(1024)},
  });
}

void set_windows(std::vector<ListedWindow> windows) {
  std::lock_guard lock(state_mutex());
  server().windows = std::move(windows);
}

void fail_window_list(bool fail) {
  std::lock_guard lock(state_mutex());
  server().fail_list = fail;
}

std::vector<std::string> window_list_calls() {
  std::lock_guard lock(state_mutex());
  return server().list_calls;
}

// Each call makes a new image with one reference that the caller must release; a data provider is
// attached only when the scripted Image has one.
CGImageRef make_image(const Image& image) {
  auto* made = new CGImage();
  made->width = image.width;
  made->height = image.height;
  made->bytes_per_row = image.bytes_per_row;
  if (image.has_provider) {
    made->provider = new CGDataProvider();
    made->provider->bytes = image.data;
    made->provider->copy_fails = image.copy_fails;
  }
  // Counted registration is what makes an image the caller never releases show up in
  // objects_alive().
  register_object(made, true);
  return made;
}

void set_window_image(std::uint32_t window, Image image) {
  std::lock_guard lock(state_mutex());
  server().images[window] = std::move(image);
}

std::vector<ImageRequest> image_requests() {
  std::lock_guard lock(state_mutex());
  return server().image_requests;
}

void set_privacy(Privacy privacy) {
  std::lock_guard lock(state_mutex());
  server().privacy = privacy;
}

std::vector<std::string> privacy_calls() {
  std::lock_guard lock(state_mutex());
  return server().privacy_calls;
}

}  // namespace fake_macos

using namespace fake_macos;

extern "C" {

const CGRect CGRectNull = {{INFINITY, INFINITY}, {0, 0}};

// Each call is recorded as "option relative", e.g. "1 0" for on-screen only relative to no window.
// With IncludingWindow only the window numbered relativeToWindow is kept and the other flags are
// ignored; otherwise OnScreenOnly drops windows not marked on screen and ExcludeDesktopElements
// drops negative layers.
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow) {
  std::lock_guard lock(state_mutex());
  server().list_calls.push_back(fmt::format("{} {}", option, relativeToWindow));
  // A scripted failure returns null and allocates nothing.
  if (server().fail_list) return nullptr;
  auto* array = new __CFArray();
  for (const ListedWindow& w : server().windows) {
    if ((option & kCGWindowListOptionIncludingWindow) != 0) {
      if (integer_of(w.entry, "kCGWindowNumber") != std::int64_t{relativeToWindow}) continue;
    } else {
      if ((option & kCGWindowListOptionOnScreenOnly) != 0 && !w.on_screen) continue;
      // A window with no layer counts as layer 0 and stays; the desktop at layer -2147483603 is
      // dropped.
      if ((option & kCGWindowListExcludeDesktopElements) != 0 && integer_of(w.entry, "kCGWindowLayer").value_or(0) < 0) {
        continue;
      }
    }
    // The array retains each entry it holds, so the tests' handles and the returned array each
    // keep their own reference.
    retain_object(object_of(w.entry));
    array->items.push_back(object_of(w.entry));
  }
  register_object(array, true);
  return array;
}

// Every request is recorded, even for a window with no scripted image, which gets null.
CGImageRef CGWindowListCreateImage(CGRect screenBounds, CGWindowListOption listOption, CGWindowID windowID,
                                   CGWindowImageOption imageOption) {
  std::lock_guard lock(state_mutex());
  server().image_requests.push_back({screenBounds, listOption, windowID, imageOption});
  auto it = server().images.find(windowID);
  if (it == server().images.end()) return nullptr;
  return make_image(it->second);
}

size_t CGImageGetWidth(CGImageRef image) {
  // live() records a dead or unknown reference as misuse and yields null, so these getters then
  // return 0 instead of reading the object.
  auto* i = static_cast<CGImage*>(live(image, "CGImageGetWidth"));
  return i != nullptr ? i->width : 0;
}

size_t CGImageGetHeight(CGImageRef image) {
  auto* i = static_cast<CGImage*>(live(image, "CGImageGetHeight"));
  return i != nullptr ? i->height : 0;
}

size_t CGImageGetBytesPerRow(CGImageRef image) {
  auto* i = static_cast<CGImage*>(live(image, "CGImageGetBytesPerRow"));
  return i != nullptr ? i->bytes_per_row : 0;
}

CGDataProviderRef CGImageGetDataProvider(CGImageRef image) {
  auto* i = static_cast<CGImage*>(live(image, "CGImageGetDataProvider"));
  return i != nullptr ? i->provider : nullptr;
}

CFDataRef CGDataProviderCopyData(CGDataProviderRef provider) {
  // A null provider or a scripted copy failure gives null; otherwise a new counted data object
  // with its own copy of the bytes, for the caller to release.
  if (provider == nullptr || provider->copy_fails) return nullptr;
  auto* data = new __CFData();
  data->bytes = provider->bytes;
  register_object(data, true);
  return data;
}

void CGImageRelease(CGImageRef image) {
  // Null is a no-op here; anything else drops one reference through CFRelease.
  if (image != nullptr) CFRelease(image);
}

// Each privacy function records its own name before giving its scripted answer, so tests can tell
// a check from a request.
bool CGPreflightScreenCaptureAccess(void) {
  std::lock_guard lock(state_mutex());
  server().privacy_calls.push_back("CGPreflightScreenCaptureAccess");
  return server().privacy.screen_recording;
}

bool CGRequestScreenCaptureAccess(void) {
  std::lock_guard lock(state_mutex());
  server().privacy_calls.push_back("CGRequestScreenCaptureAccess");
  return server().privacy.screen_request_answer;
}

Boolean AXIsProcessTrusted(void) {
  std::lock_guard lock(state_mutex());
  server().privacy_calls.push_back("AXIsProcessTrusted");
  return server().privacy.accessibility;
}

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
  std::lock_guard lock(state_mutex());
  std::string prompt = "absent";
  const void* value = nullptr;
  // The prompt is recorded as "absent" with no options or no prompt key, "true" only when the
  // value is the kCFBooleanTrue constant itself, compared by pointer, and "not true" otherwise.
  if (options != nullptr && CFDictionaryGetValueIfPresent(options, kAXTrustedCheckOptionPrompt, &value)) {
    prompt = value == kCFBooleanTrue ? "true" : "not true";
  }
  server().privacy_calls.push_back("AXIsProcessTrustedWithOptions prompt=" + prompt);
  return server().privacy.accessibility_request_answer;
}

}  // extern "C"
