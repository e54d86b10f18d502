// Reading window properties out of GetProperty replies.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/x11/atoms.hpp"
#include "platform/x11/xcb_connection.hpp"

namespace vantrel_host::platform::x11 {

using PropertyReply = Reply<xcb_get_property_reply_t>;

// Asks for up to `max_bytes` of a property (rounded up to whole 32-bit units).
xcb_get_property_cookie_t request_property(XcbConnection& connection, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type, std::uint32_t max_bytes);

// The values of a 32-bit property (windows, atoms, cardinals); empty when absent or of another format.
std::span<const std::uint32_t> values32(const xcb_get_property_reply_t* reply);

// The bytes of an 8-bit property; nothing when absent or of another format.
std::optional<std::string_view> bytes8(const xcb_get_property_reply_t* reply);

// A window title as valid UTF-8: _NET_WM_NAME (UTF8_STRING) when it is set and not empty,
// else WM_NAME (STRING and plain COMPOUND_TEXT are ISO 8859-1). Nothing when neither is set.
std::optional<std::string> window_title(const xcb_get_property_reply_t* net_wm_name,
                                        const xcb_get_property_reply_t* wm_name, const Atoms& atoms);

// The class part of WM_CLASS ("instance\0class\0") as valid UTF-8 (STRING is ISO 8859-1);
// empty when unset.
std::string window_class(const xcb_get_property_reply_t* wm_class, const Atoms& atoms);

}  // namespace vantrel_host::platform::x11
