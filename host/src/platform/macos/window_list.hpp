// The window server's window list, read into plain records, and what the host makes of it: the
// shareable windows and a window's position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/macos/cf_dictionary.hpp"
#include "platform/platform.hpp"

namespace vantrel_host::platform::macos {

// One entry of the window list; each attribute is absent when it cannot be read.
struct WindowEntry {
  std::optional<std::int64_t> number;  // kCGWindowNumber: the window id
  std::optional<std::int64_t> pid;     // kCGWindowOwnerPID
  std::optional<std::int64_t> layer;   // kCGWindowLayer: 0 is the normal window level
  std::optional<std::string> owner_name;
  std::optional<std::string> title;
  std::optional<WindowBounds> bounds;
  std::optional<double> alpha;  // kCGWindowAlpha

  bool is(std::uint64_t window_id) const { return number && static_cast<std::uint64_t>(*number) == window_id; }
};

WindowEntry read_window_entry(CFDictionaryRef entry);

// CGWindowListCopyWindowInfo(options, relative_to), front to back. Error: "Failed to get window
// list" when the window server gives no list.
Result<std::vector<WindowEntry>> copy_window_list(CGWindowListOption options, CGWindowID relative_to);

// The on-screen list that enumeration and positions read: desktop elements left out.
inline constexpr CGWindowListOption kShareableListOptions =
    kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements;

// The windows worth sharing, in list order: normal level (or no level), a 32-bit number, an owner
// process, a title, bounds, at least 100 x 100 points. Each with permission Observe.
std::vector<WindowInfo> shareable_windows(const std::vector<WindowEntry>& entries);

// The top-left corner of the first entry with this number. Errors: "Window {} not found",
// "Failed to get bounds for window {}".
Result<WindowPosition> window_position_in(const std::vector<WindowEntry>& entries, std::uint64_t window_id);

}  // namespace vantrel_host::platform::macos
