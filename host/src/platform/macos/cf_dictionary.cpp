#include "platform/macos/cf_dictionary.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace vantrel_host::platform::macos {
namespace {

// The value under `key`, or null when absent or null.
CFTypeRef value_of(CFDictionaryRef dict, std::string_view key) {
  if (dict == nullptr) return nullptr;
  const CfRef<CFStringRef> name = make_key(key);
  if (!name) return nullptr;
  const void* value = nullptr;
  if (!CFDictionaryGetValueIfPresent(dict, name.get(), &value)) return nullptr;
  return value;
}

CFNumberRef number_of(CFDictionaryRef dict, std::string_view key) {
  CFTypeRef value = value_of(dict, key);
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return nullptr;
  return static_cast<CFNumberRef>(value);
}

}  // namespace

CfRef<CFStringRef> make_key(std::string_view name) {
  return CfRef<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(name.data()),
                                                    static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false));
}

std::optional<std::string> string_value(CFStringRef text) {
  if (text == nullptr) return std::nullopt;
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  if (capacity <= 0) return std::nullopt;
  std::vector<char> buffer(static_cast<std::size_t>(capacity));
  if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) return std::nullopt;
  return std::string(buffer.data());
}

std::optional<std::int64_t> get_number_from_dict(CFDictionaryRef dict, std::string_view key) {
  CFNumberRef number = number_of(dict, key);
  std::int64_t value = 0;
  if (number == nullptr || !CFNumberGetValue(number, kCFNumberSInt64Type, &value)) return std::nullopt;
  return value;
}

std::optional<double> get_double_from_dict(CFDictionaryRef dict, std::string_view key) {
  CFNumberRef number = number_of(dict, key);
  double value = 0;
  if (number == nullptr || !CFNumberGetValue(number, kCFNumberDoubleType, &value)) return std::nullopt;
  return value;
}

std::optional<std::string> get_string_from_dict(CFDictionaryRef dict, std::string_view key) {
  CFTypeRef value = value_of(dict, key);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  return string_value(static_cast<CFStringRef>(value));
}

std::optional<WindowBounds> get_full_window_bounds(CFDictionaryRef entry) {
  CFTypeRef bounds = value_of(entry, "kCGWindowBounds");
  if (bounds == nullptr || CFGetTypeID(bounds) != CFDictionaryGetTypeID()) return std::nullopt;
  const auto dict = static_cast<CFDictionaryRef>(bounds);
  const auto x = get_double_from_dict(dict, "X");
  const auto y = get_double_from_dict(dict, "Y");
  const auto width = get_double_from_dict(dict, "Width");
  const auto height = get_double_from_dict(dict, "Height");
  if (!x || !y || !width || !height) return std::nullopt;
  return WindowBounds{*x, *y, *width, *height};
}

std::uint32_t size_in_points(double size) {
  if (std::isnan(size) || size <= 0) return 0;
  if (size >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(size);
}

}  // namespace vantrel_host::platform::macos
