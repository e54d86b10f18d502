// A check of a configuration file's text before the TOML parser sees it: the parser copes badly
// with some input (keys nested thousands deep overflow its stack; a bare non-ASCII character or
// a broken date-time reaches code it assumes unreachable), so what it cannot handle is refused
// here with a plain message, and the file ends in the usual warning and the defaults.
#pragma once

#include <cstddef>
#include <string_view>

#include "vantrel/core/result.hpp"

namespace vantrel_host::config {

// Limits far above what a hand-written configuration needs.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;
inline constexpr std::size_t kMaxKeyDepth = 32;      // dots outside strings on one line
inline constexpr std::size_t kMaxBracketDepth = 32;  // nested arrays and inline tables

// Refuses: text over kMaxConfigBytes; control characters other than tab, line feed and carriage
// return; non-ASCII characters outside strings and comments; keys or brackets nested beyond the
// limits; a date followed by "T" and no time. The message names the line.
vantrel::Status check_toml_text(std::string_view text);

}  // namespace vantrel_host::config
