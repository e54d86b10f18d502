/*
 * Helpers that ask for window properties and turn GetProperty replies into values.
 * request_property sizes the request; values32 and bytes8 expose the raw data only when the
 * reply's format matches; window_title and window_class build on bytes8 to decode text into valid
 * UTF-8.
 */
#include "platform/x11/properties.hpp"

#include "vantrel/core/utf8.hpp"

namespace vantrel_host::platform::x11 {
namespace {

// Texts are often stored with a terminating NUL.
std::string_view without_trailing_nuls(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

}  // namespace

xcb_get_property_cookie_t request_property(XcbConnection& connection, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type, std::uint32_t max_bytes) {
  // The length is in 32-bit units rounded up: max_bytes 10 asks for 3 units, which is 12 bytes. A
  // delete flag of 0 leaves the property in place.
  return xcb_get_property(connection.get(), 0, window, property, type, 0, (max_bytes + 3) / 4);
}

std::span<const std::uint32_t> values32(const xcb_get_property_reply_t* reply) {
  // A missing property comes back with type None, so it yields an empty span, the same as a wrong
  // format.
  if (reply == nullptr || reply->format != 32 || reply->type == XCB_ATOM_NONE) return {};
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  // value_len counts items of the reply's format, so for format 32 it is the number of words.
  return {data, reply->value_len};
}

std::optional<std::string_view> bytes8(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 8 || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
  return std::string_view(data, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

std::optional<std::string> window_title(const xcb_get_property_reply_t* net_wm_name,
                                        const xcb_get_property_reply_t* wm_name, const Atoms& atoms) {
  // Taken only for type UTF8_STRING. A name of another type, or one that is empty once NULs are
  // stripped, falls through to WM_NAME.
  if (auto utf8 = bytes8(net_wm_name); utf8 && net_wm_name->type == atoms.utf8_string) {
    const std::string_view text = without_trailing_nuls(*utf8);
    if (!text.empty()) return vantrel::utf8::sanitize(text);
  }
  const auto raw = bytes8(wm_name);
  if (!raw) return std::nullopt;
  const std::string_view text = without_trailing_nuls(*raw);
  // COMPOUND_TEXT without an escape byte has no charset switches, so it is read as Latin-1; with
  // one, the bytes are only sanitized as UTF-8.
  const bool latin1 = wm_name->type == XCB_ATOM_STRING ||
                      (wm_name->type == atoms.compound_text && text.find('\x1b') == std::string_view::npos);
  return latin1 ? vantrel::utf8::from_latin1(text) : vantrel::utf8::sanitize(text);
}

std::string window_class(const xcb_get_property_reply_t* wm_class, const Atoms& atoms) {
  const auto raw = bytes8(wm_class);
  if (!raw) return {};
  // With no NUL after the instance there is no class part, so the result is empty.
  const std::size_t end_of_instance = raw->find('\0');
  if (end_of_instance == std::string_view::npos) return {};
  const std::string_view cls = without_trailing_nuls(raw->substr(end_of_instance + 1));
  // Cuts at any NUL still inside, keeping only the class field.
  const std::string_view text = cls.substr(0, cls.find('\0'));
  return wm_class->type == atoms.utf8_string ? vantrel::utf8::sanitize(text) : vantrel::utf8::from_latin1(text);
}

}  // namespace vantrel_host::platform::x11
