/*
 * Implements the macOS window source: it lists, captures and locates windows through the window
 * list, an injected imager and the pixel converter. The ids it hands out come from a
 * WindowIdentities registry guarded by mutex_, not raw window numbers. Each lookup therefore
 * checks that the id is well formed and current, then re-checks the owner against a fresh listing,
 * and retires the number when the window is gone or has changed owner. A capture goes from the
 * list entry to the imager's image, then through copy_pixels into the caller's buffer.
 */
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/macos/macos_backend.hpp"
#include "platform/macos/pixel_rows.hpp"
#include "platform/macos/window_imager.hpp"
#include "platform/macos/window_list.hpp"

namespace vantrel_host::platform::macos {
namespace {

// Capture errors carry this text, either as context around the cause or as the whole message when
// the imager yields a null image.
constexpr const char* kCaptureFailed = "Failed to capture window (permission denied?)";

// Writes the image's pixels into `out` as RGBA, reusing its buffer.
Status copy_pixels(CGImageRef image, CapturedImage& out) {
  const std::size_t width = CGImageGetWidth(image);
  const std::size_t height = CGImageGetHeight(image);
  const std::size_t stride = CGImageGetBytesPerRow(image);
  CGDataProviderRef provider = CGImageGetDataProvider(image);
  if (provider == nullptr) return Error("Failed to get data provider");
  const CfRef<CFDataRef> data(CGDataProviderCopyData(provider));
  if (!data) return Error("Failed to copy image data");
  // Each side must fit the uint32 fields of CapturedImage, and width * height * 4 must fit size_t.
  // The test divides rather than multiplies, so the check itself cannot overflow, and a zero
  // height skips the division.
  constexpr std::size_t kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (width > kMaxSide || height > kMaxSide || (height != 0 && width > SIZE_MAX / 4 / height)) {
    return Error(fmt::format("{}x{} pixels is too large", width, height)).context("Failed to copy image data");
  }
  const CFIndex length = CFDataGetLength(data.get());
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  // resize never lowers the vector's capacity, so repeated captures of the same window reuse the
  // buffer without allocating.
  out.data.resize(width * height * 4);
  // A null pointer or a non-positive length is passed as 0 bytes, and bgra_to_rgba then writes the
  // whole image as transparent black without reading the source.
  bgra_to_rgba(bytes, bytes != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0, stride, out.width,
               out.height, out.data.data());
  return {};
}

}  // namespace

MacWindowSource::MacWindowSource(std::shared_ptr<WindowImager> imager) : imager_(std::move(imager)) {}

MacWindowSource::~MacWindowSource() = default;

Result<std::vector<WindowInfo>> MacWindowSource::enumerate_windows() {
  auto entries = copy_window_list(kShareableListOptions, kCGNullWindowID);
  if (!entries) return entries.error();
  auto windows = shareable_windows(*entries);
  // Only the registry is locked. The window server is asked before the lock is taken, so a slow
  // listing does not hold up other callers.
  std::lock_guard lock(mutex_);
  for (WindowInfo& w : windows) {
    // shareable_windows has already limited numbers to 32 bits, so this cast keeps the value.
    w.window_id = identities_.identify(static_cast<std::uint32_t>(w.window_id), w.pid, w.app_name);
  }
  return windows;
}

namespace {

// The entry of the window the id names, from a listing of that window alone; nothing when the
// window is gone or its number now names another owner's window (then it is retired).
Result<std::optional<WindowEntry>> current_entry(std::mutex& mutex, WindowIdentities& identities,
                                                 std::uint64_t window_id) {
  // A malformed id gives an empty optional, not an error. Callers turn that into "not found" or
  // false.
  if (!well_formed_window_id(window_id)) return std::optional<WindowEntry>();
  {
    // The lock is held only for the registry check and is released before the window server is
    // asked. The owner check below catches a number that was reused in between.
    std::lock_guard lock(mutex);
    if (!identities.current(window_id)) return std::optional<WindowEntry>();
  }
  const CGWindowID number = window_number(window_id);
  // The window's current frame and owner, also while it is covered or off screen.
  auto entries = copy_window_list(kCGWindowListOptionIncludingWindow, number);
  if (!entries) return entries.error();
  for (const WindowEntry& e : *entries) {
    if (!e.is(number)) continue;
    // A missing pid becomes 0 and a missing owner name becomes empty; owned_by then compares them
    // like any other values.
    const auto pid = static_cast<std::uint32_t>(e.pid.value_or(0));
    std::lock_guard lock(mutex);
    if (!identities.owned_by(window_id, pid, e.owner_name.value_or(std::string()))) {
      identities.retire(number);
      return std::optional<WindowEntry>();
    }
    return std::optional<WindowEntry>(e);
  }
  std::lock_guard lock(mutex);
  identities.retire(number);  // gone: the window server may give its number to another window
  return std::optional<WindowEntry>();
}

}  // namespace

// A listing error is passed on. Otherwise the result is true only when current_entry found the
// window with the same owner.
Result<bool> MacWindowSource::is_current(std::uint64_t window_id) {
  auto entry = current_entry(mutex_, identities_, window_id);
  if (!entry) return entry.error();
  return entry->has_value();
}

Result<CapturedImage> MacWindowSource::capture_window(std::uint64_t window_id) {
  CapturedImage image;
  if (auto captured = capture_window_into(window_id, image); !captured) return captured.error();
  return image;
}

Status MacWindowSource::capture_window_into(std::uint64_t window_id, CapturedImage& image) {
  // The size is cleared first, so every early return leaves the image reporting no picture while
  // its buffer keeps its memory.
  image.width = 0;
  image.height = 0;
  // The id is checked before window_number converts it.
  if (!well_formed_window_id(window_id)) return Error(fmt::format("Window {} not found", window_id)).context(kCaptureFailed);
  const auto window = static_cast<CGWindowID>(window_number(window_id));
  auto entry = current_entry(mutex_, identities_, window_id);
  if (!entry) return entry.error().context(kCaptureFailed);
  if (!*entry) return Error(fmt::format("Window {} not found", window_id)).context(kCaptureFailed);
  if (!(*entry)->bounds) return Error(fmt::format("Failed to get bounds for window {}", window_id)).context(kCaptureFailed);

  // The imager receives the frame from this fresh listing, not from an older enumeration.
  auto taken = imager_->window_image(window, *(*entry)->bounds);
  if (!taken) return taken.error().context(kCaptureFailed);
  // A successful call can still yield a null image, which window_image defines as a refused
  // capture.
  if (!*taken) return Error(kCaptureFailed);
  if (auto copied = copy_pixels(taken->get(), image); !copied) {
    // copy_pixels may already have set the size, so it is reset to make a failed copy report no
    // picture.
    image.width = 0;
    image.height = 0;
    return copied;
  }
  return {};
}

Result<WindowPosition> MacWindowSource::get_window_position(std::uint64_t window_id) {
  {
    std::lock_guard lock(mutex_);
    if (!identities_.current(window_id)) return Error(fmt::format("Window {} not found", window_id));
  }
  // This uses the on-screen list, so a hidden window gives "not found" here even while is_current
  // says true.
  auto entries = copy_window_list(kShareableListOptions, kCGNullWindowID);
  if (!entries) return entries.error();
  auto position = window_position_in(*entries, window_number(window_id));
  if (!position) return position;
  // The entry found must still be the listed window's.
  for (const WindowEntry& e : *entries) {
    if (!e.is(window_number(window_id))) continue;
    std::lock_guard lock(mutex_);
    if (!identities_.owned_by(window_id, static_cast<std::uint32_t>(e.pid.value_or(0)),
                              e.owner_name.value_or(std::string()))) {
      identities_.retire(window_number(window_id));
      return Error(fmt::format("Window {} not found", window_id));
    }
    // Only the first matching entry is checked: the same one that window_position_in read.
    break;
  }
  return position;
}

}  // namespace vantrel_host::platform::macos
