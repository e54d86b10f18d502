/*
 * Reads the window server's window list into WindowEntry records and filters them.
 * copy_window_list converts each dictionary from CGWindowListCopyWindowInfo with
 * read_window_entry. shareable_windows and window_position_in then work only on those records, so
 * they can be fed any list without asking the window server.
 */
#include "platform/macos/window_list.hpp"

#include <fmt/format.h>

namespace vantrel_host::platform::macos {

// The smallest width and height, in points, that a listed window must have: a 99 x 400 window is
// left out.
constexpr std::uint32_t kMinimumSide = 100;

WindowEntry read_window_entry(CFDictionaryRef entry) {
  WindowEntry e;
  e.number = get_number_from_dict(entry, "kCGWindowNumber");
  e.pid = get_number_from_dict(entry, "kCGWindowOwnerPID");
  e.layer = get_number_from_dict(entry, "kCGWindowLayer");
  e.owner_name = get_string_from_dict(entry, "kCGWindowOwnerName");
  e.title = get_string_from_dict(entry, "kCGWindowName");
  e.bounds = get_full_window_bounds(entry);
  e.alpha = get_double_from_dict(entry, "kCGWindowAlpha");
  return e;
}

Result<std::vector<WindowEntry>> copy_window_list(CGWindowListOption options, CGWindowID relative_to) {
  const CfRef<CFArrayRef> list(CGWindowListCopyWindowInfo(options, relative_to));
  if (!list) return Error("Failed to get window list");
  const CFIndex count = CFArrayGetCount(list.get());
  std::vector<WindowEntry> entries;
  // CFArrayGetCount returns a signed CFIndex, so a negative count is clamped to 0 before the
  // unsigned reserve.
  entries.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (CFIndex i = 0; i < count; ++i) {
    const void* item = CFArrayGetValueAtIndex(list.get(), i);
    // Items that are null or are not dictionaries are skipped, so the result may be shorter than
    // the array.
    if (item == nullptr || CFGetTypeID(item) != CFDictionaryGetTypeID()) continue;
    entries.push_back(read_window_entry(static_cast<CFDictionaryRef>(item)));
  }
  return entries;
}

std::vector<WindowInfo> shareable_windows(const std::vector<WindowEntry>& entries) {
  std::vector<WindowInfo> windows;
  for (const WindowEntry& e : entries) {
    // An entry without a layer is kept; only an explicit non-zero layer drops it.
    if (e.layer && *e.layer != 0) continue;
    // A CGWindowID is 32 bits: anything else is not a window number.
    if (!e.number || *e.number <= 0 || *e.number > 0xffffffffll || !e.pid) continue;
    if (!e.title || e.title->empty()) continue;
    if (!e.bounds) continue;
    const std::uint32_t width = size_in_points(e.bounds->width);
    const std::uint32_t height = size_in_points(e.bounds->height);
    if (width < kMinimumSide || height < kMinimumSide) continue;
    WindowInfo info;
    // The raw window number is stored here, and MacWindowSource::enumerate_windows replaces it
    // with an id from its identity registry.
    info.window_id = static_cast<std::uint64_t>(*e.number);
    info.pid = static_cast<std::uint32_t>(*e.pid);
    info.title = *e.title;
    // A missing owner name gives an empty app name rather than dropping the window.
    info.app_name = e.owner_name.value_or(std::string());
    info.permission = vantrel_shared::types::PermissionLevel::Observe;
    info.width = width;
    info.height = height;
    windows.push_back(std::move(info));
  }
  return windows;
}

Result<WindowPosition> window_position_in(const std::vector<WindowEntry>& entries, std::uint64_t window_id) {
  for (const WindowEntry& e : entries) {
    // Only the first entry with the number counts. A match without bounds is an error even when a
    // later duplicate has bounds.
    if (!e.is(window_id)) continue;
    if (!e.bounds) return Error(fmt::format("Failed to get bounds for window {}", window_id));
    return WindowPosition{e.bounds->x, e.bounds->y};
  }
  return Error(fmt::format("Window {} not found", window_id));
}

}  // namespace vantrel_host::platform::macos
