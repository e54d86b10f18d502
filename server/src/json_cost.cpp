/*
 * Screens a JSON text for nesting and size in one pass without parsing it, and builds short
 * printable excerpts of text for logs. json_over_budget tracks strings, bracket depth and a rough
 * value count, returning a reason as soon as a limit is passed or nothing when the text stays
 * within budget.
 */
#include "json_cost.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vantrel/core/utf8.hpp"

namespace vantrel_signaling {

std::optional<std::string> json_over_budget(std::string_view text, const JsonBudget& budget) {
  // The count starts at one for the top-level value, and each opening bracket and comma adds one:
  // "[1,2,3]" counts 1+1+2 = 4, the array and its three numbers.
  std::size_t values = 1;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // Inside a string, brackets and commas are ignored, and an escaped quote does not end it.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        ++values;
        if (++depth > budget.max_depth) {
          return fmt::format("nesting deeper than {} levels", budget.max_depth);
        }
        break;
      case ']':
      case '}':
        // An unmatched closer does not take the depth below zero.
        if (depth > 0) --depth;
        break;
      case ',':
        ++values;
        break;
      default:
        break;
    }
    if (values > budget.max_values) return fmt::format("more than {} JSON values", budget.max_values);
  }
  return std::nullopt;
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  std::size_t end = std::min(max_bytes, text.size());
  // Cut before a character the limit would split: back up over at most three continuation bytes.
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // With max_bytes 5 and a two-byte character at bytes 4 and 5, end starts on its continuation
  // byte and backs up to 4.
  for (std::size_t back = 0; end < text.size() && end > 0 && back < 3 && continuation(end); ++back) --end;
  std::string clean = vantrel::utf8::sanitize(text.substr(0, end));
  for (char& c : clean) {
    // Control characters become spaces, so an excerpt stays on one log line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (end < text.size()) clean += "...";
  return clean;
}

}  // namespace vantrel_signaling
