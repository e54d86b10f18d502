// What a JSON text would cost to parse, measured before parsing it: a single pass over the bytes
// that counts values and nesting without building anything, so that a frame built to be costly
// (a long array of small numbers, deep nesting) is refused for the price of reading it once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_signaling {

struct JsonBudget {
  std::size_t max_values = 1024;  // scalars, arrays and objects together; keys not counted
  std::size_t max_depth = 32;     // arrays and objects inside each other
};

// Why `text` is over the budget, or nothing. For well-formed JSON the value count is an upper
// bound (one more than the separators and openings); text that is not JSON is left to the
// parser, which stops at its first error.
std::optional<std::string> json_over_budget(std::string_view text, const JsonBudget& budget);

// At most `max_bytes` of `text`, cut at a character boundary, for quoting outside input in
// replies and logs: ill-formed UTF-8 becomes U+FFFD and control characters become blanks;
// "..." marks a cut.
std::string excerpt(std::string_view text, std::size_t max_bytes = 80);

}  // namespace vantrel_signaling
