// Reading the window server's window-list entries: CoreFoundation dictionaries keyed by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/macos/cf_ref.hpp"

namespace vantrel_host::platform::macos {

// A key object made from its name; released with the holder.
CfRef<CFStringRef> make_key(std::string_view name);

// The text of a CoreFoundation string as UTF-8.
std::optional<std::string> string_value(CFStringRef text);

// A window's frame in screen points, top-left origin. The window server reports fractional
// coordinates on scaled displays.
struct WindowBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// None when the key is absent, its value is null or of another type, or (for the integer) the
// number has no exact signed 64-bit value, a fraction for instance.
std::optional<std::int64_t> get_number_from_dict(CFDictionaryRef dict, std::string_view key);
std::optional<double> get_double_from_dict(CFDictionaryRef dict, std::string_view key);
std::optional<std::string> get_string_from_dict(CFDictionaryRef dict, std::string_view key);

// The entry's kCGWindowBounds; none unless X, Y, Width and Height are all numbers.
std::optional<WindowBounds> get_full_window_bounds(CFDictionaryRef entry);

// A size in points as the unsigned 32-bit number a window record holds: the fraction dropped,
// negative and not-a-number sizes 0, huge ones the largest value.
std::uint32_t size_in_points(double size);

}  // namespace vantrel_host::platform::macos
