#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/macos/macos_backend.hpp"
#include "platform/macos/pixel_rows.hpp"
#include "platform/macos/window_imager.hpp"
#include "platform/macos/window_list.hpp"

namespace vantrel_host::platform::macos {
namespace {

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
  constexpr std::size_t kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (width > kMaxSide || height > kMaxSide || (height != 0 && width > SIZE_MAX / 4 / height)) {
    return Error(fmt::format("{}x{} pixels is too large", width, height)).context("Failed to copy image data");
  }
  const CFIndex length = CFDataGetLength(data.get());
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.data.resize(width * height * 4);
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
  return shareable_windows(*entries);
}

Result<CapturedImage> MacWindowSource::capture_window(std::uint64_t window_id) {
  CapturedImage image;
  if (auto captured = capture_window_into(window_id, image); !captured) return captured.error();
  return image;
}

Status MacWindowSource::capture_window_into(std::uint64_t window_id, CapturedImage& image) {
  image.width = 0;
  image.height = 0;
  // Window numbers are 32 bits; the low bits of a larger id would name another window.
  if (window_id == kCGNullWindowID || window_id > std::numeric_limits<CGWindowID>::max()) {
    return Error(fmt::format("Window {} not found", window_id)).context(kCaptureFailed);
  }
  const auto window = static_cast<CGWindowID>(window_id);
  // The window's current frame, also while it is covered or off screen.
  auto entries = copy_window_list(kCGWindowListOptionIncludingWindow, window);
  if (!entries) return entries.error().context(kCaptureFailed);
  const WindowEntry* entry = nullptr;
  for (const WindowEntry& e : *entries) {
    if (e.is(window_id)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return Error(fmt::format("Window {} not found", window_id)).context(kCaptureFailed);
  if (!entry->bounds) return Error(fmt::format("Failed to get bounds for window {}", window_id)).context(kCaptureFailed);

  auto taken = imager_->window_image(window, *entry->bounds);
  if (!taken) return taken.error().context(kCaptureFailed);
  if (!*taken) return Error(kCaptureFailed);
  if (auto copied = copy_pixels(taken->get(), image); !copied) {
    image.width = 0;
    image.height = 0;
    return copied;
  }
  return {};
}

Result<WindowPosition> MacWindowSource::get_window_position(std::uint64_t window_id) {
  auto entries = copy_window_list(kShareableListOptions, kCGNullWindowID);
  if (!entries) return entries.error();
  return window_position_in(*entries, window_id);
}

}  // namespace vantrel_host::platform::macos
