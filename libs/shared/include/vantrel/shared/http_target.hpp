// The parts of an HTTP request target ("/path?key=value&...") that the servers route and
// authorise by.
#pragma once

#include <optional>
#include <string_view>

namespace vantrel_shared::http {

// The path of a target without its query.
std::string_view path_of(std::string_view target);
// The value of `key` in the target's query, undecoded ("" for a key without "="); nothing when
// absent.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key);

}  // namespace vantrel_shared::http
