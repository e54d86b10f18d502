/*
 * Scans the text once with a small state machine that tracks whether it is in plain text, a
 * comment or one of the four TOML string forms. It returns the first thing that breaks a limit,
 * with the current line in the message. Dots, brackets, non-ASCII bytes and dates are checked only
 * in plain text; inside strings and comments only control characters are refused.
 */
#include "config/toml_guard.hpp"

#include <fmt/format.h>

namespace vantrel_host::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the ten characters before `at` are a date (YYYY-MM-DD).
bool date_ends_at(std::string_view text, std::size_t at) {
  // Fewer than ten characters before `at` cannot hold a date, and this also keeps `at - 10` from
  // wrapping around.
  if (at < 10) return false;
  const std::string_view date = text.substr(at - 10, 10);
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !is_digit(date[i])) return false;
  }
  return true;
}

}  // namespace

vantrel::Status check_toml_text(std::string_view text) {
  if (text.size() > kMaxConfigBytes) {
    return vantrel::Error(fmt::format("file is larger than {} KiB", kMaxConfigBytes / 1024));
  }
  enum class State { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  State state = State::Plain;
  std::size_t line = 1;
  // `dots` counts only within one line and is reset at each line feed; `depth` carries across
  // lines, because arrays may span several.
  std::size_t dots = 0;
  std::size_t depth = 0;
  auto fail = [&](std::string_view what) { return vantrel::Error(fmt::format("{} at line {}", what, line)); };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Control characters are refused in every state, strings and comments included.
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f) {
      return fail("control character");
    }
    if (c == '\n') {
      ++line;
      dots = 0;
      // Comments and single-line strings end at the line feed; multi-line strings carry on.
      if (state == State::Comment || state == State::Basic || state == State::Literal) state = State::Plain;
      continue;
    }
    switch (state) {
      case State::Comment:
        break;
      case State::Basic:
        if (c == '\\') {
          // The escaped character is skipped so that `\"` does not end the string, but a line feed
          // after the backslash is left alone so the line count still sees it.
          if (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '"') {
          state = State::Plain;
        }
        break;
      case State::Literal:
        if (c == '\'') state = State::Plain;
        break;
      case State::MultiBasic:
        if (c == '\\') {
          if (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (text.substr(i, 3) == "\"\"\"") {
          state = State::Plain;
          i += 2;
        }
        break;
      case State::MultiLiteral:
        if (text.substr(i, 3) == "'''") {
          state = State::Plain;
          i += 2;
        }
        break;
      case State::Plain:
        if (byte >= 0x80) return fail("non-ASCII character outside a string or comment");
        if (c == '#') {
          state = State::Comment;
        } else if (c == '"') {
          state = text.substr(i, 3) == "\"\"\"" ? State::MultiBasic : State::Basic;
          if (state == State::MultiBasic) i += 2;
        } else if (c == '\'') {
          state = text.substr(i, 3) == "'''" ? State::MultiLiteral : State::Literal;
          if (state == State::MultiLiteral) i += 2;
        } else if (c == '.') {
          if (++dots > kMaxKeyDepth) return fail("keys nested too deeply");
        } else if (c == '[' || c == '{') {
          if (++depth > kMaxBracketDepth) return fail("arrays or tables nested too deeply");
        } else if (c == ']' || c == '}') {
          // A closing bracket with nothing open is ignored, so depth never wraps below zero.
          if (depth > 0) --depth;
        } else if ((c == 'T' || c == 't') && date_ends_at(text, i) &&
                   (i + 1 >= text.size() || !is_digit(text[i + 1]))) {
          // Ten characters shaped DDDD-DD-DD, then T or t, then the end of the text or a
          // non-digit, are refused; a digit after the T lets it through.
          return fail("date without a time after T");
        }
        break;
    }
  }
  return {};
}

}  // namespace vantrel_host::config
