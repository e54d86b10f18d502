// UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::utf8 {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid(std::string_view text);

// `text` with Unicode white space removed from both ends. `text` must be valid UTF-8.
std::string trim_whitespace(std::string_view text);

// Replaces every ill-formed sequence with U+FFFD.
std::string sanitize(std::string_view text);

// Converts ISO 8859-1 bytes to UTF-8.
std::string from_latin1(std::string_view text);

}  // namespace vantrel::utf8

namespace vantrel::utf8 {

// Unicode lower-case mapping of each code point (single-code-point mappings); ill-formed bytes
// are kept as they are.
std::string to_lower(std::string_view text);

}  // namespace vantrel::utf8
