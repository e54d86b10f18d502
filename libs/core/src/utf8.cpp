/*
 * Validates, trims, repairs, converts and lower-cases UTF-8 text, all built on one decoder,
 * decode_one. That decoder either consumes a whole well-formed sequence or exactly one byte, so
 * every caller's loop moves forward and always ends. An ill-formed byte is handled differently by
 * each caller: sanitize and to_lower copy or replace it, trim_whitespace treats it as content, and
 * is_valid stops at it. append is the encoder that from_latin1 and to_lower use to write code
 * points back.
 */
#include "vantrel/core/utf8.hpp"

#include <cstdint>
#include <optional>

#include <locale.h>
#include <wctype.h>

namespace vantrel::utf8 {
namespace {

// Decodes one code point at `pos`; advances `pos` past it, or returns nothing for an ill-formed
// sequence (then `pos` is advanced by one byte).
std::optional<char32_t> decode_one(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t cp;
  char32_t min;
  // The lead byte's high bits give the length and its low bits start the code point, and min is
  // the smallest value that length may encode. A stray continuation byte (10xxxxxx) or a lead of
  // F8 to FF falls to the else branch.
  if ((lead & 0xe0) == 0xc0) {
    length = 2, cp = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, cp = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xc0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. For example, C0 80
  // builds cp 0, which is below min 0x80, so it is rejected even though its bytes are shaped
  // correctly.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return cp;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_one(text, pos)) return false;
  }
  return true;
}

std::string trim_whitespace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto cp = decode_one(text, pos);
    // Whitespace never moves begin or end, so end stays just past the last code point that is not
    // whitespace.
    if (cp && is_unicode_whitespace(*cp)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  // Also covers empty or all-whitespace text, where begin stays at size() and end stays at 0.
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (decode_one(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      // Each byte of an ill-formed run gets its own replacement, because decode_one skips one byte
      // per failure; a trailing E2 82 yields two replacements.
      out += "\xef\xbf\xbd";
    }
  }
  return out;
}

std::string from_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each byte is taken as the code point of the same value, so 0xE9 becomes C3 A9.
  for (unsigned char c : text) append(out, c);
  return out;
}

std::string to_lower(std::string_view text) {
  // glibc's C.UTF-8 locale carries the Unicode case tables; a private locale object leaves the
  // process's own locale alone.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto cp = decode_one(text, pos);
    if (!cp) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    char32_t lower = *cp;
    // ASCII is folded directly, so it still lowers if the locale could not be created; other code
    // points then stay unchanged.
    if (lower < 0x80) {
      if (lower >= 'A' && lower <= 'Z') lower += 'a' - 'A';
    } else if (utf8_locale != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(lower), utf8_locale));
    }
    append(out, lower);
  }
  return out;
}

}  // namespace vantrel::utf8
