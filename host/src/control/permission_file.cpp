/*
 * Edits the [permissions] table of a TOML configuration file in place, touching only the text of
 * its three string lists so that comments and layout elsewhere stay as written. A small
 * position-based scanner finds table headers, keys and arrays (read_layout, read_list).
 * edit_permission_lists removes each changed application from every list, appends it to its target
 * list or writes whole missing lists into the table, then parses the result and requires it to
 * equal what apply_changes computes. save_permission_changes reads and validates the file, edits
 * it, and replace_file writes a temporary file in the same directory and renames it over the
 * target.
 */
#include "control/permission_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "permissions/permission_manager.hpp"
#include "vantrel/core/utf8.hpp"

namespace vantrel_host::control {
namespace {

namespace fs = std::filesystem;
using vantrel::Error;
using vantrel::Result;

// The order here indexes Layout::lists and write_out; key_index gives a key's position in it.
constexpr std::array<std::string_view, 3> kListKeys = {"allow_interact", "allow_observe", "block"};

std::string_view list_key(AppAccess access) {
  switch (access) {
    case AppAccess::Allow: return "allow_interact";
    case AppAccess::Observe: return "allow_observe";
    case AppAccess::Block: return "block";
  }
  return "block";
}

// Any key other than the first two selects the block list.
std::vector<std::string>& list_of(config::PermissionConfig& lists, std::string_view key) {
  if (key == "allow_interact") return lists.allow_interact;
  if (key == "allow_observe") return lists.allow_observe;
  return lists.block;
}

// Names compare case-insensitively after UTF-8 lowercasing, so "Firefox" and "firefox" are the
// same entry.
bool same_name(std::string_view a, std::string_view b) {
  return vantrel::utf8::to_lower(a) == vantrel::utf8::to_lower(b);
}

// --- reading the document's structure -------------------------------------------------------

// A string, array, comment or bare stretch of TOML text, skipped by position.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::size_t size() const { return t_.size(); }
  // Returning '\0' past the end lets lookahead such as at(i + 2) go without bounds checks.
  char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }

  std::size_t skip_blanks(std::size_t i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t')) ++i;
    return i;
  }
  // Blanks, line breaks and comments.
  std::size_t skip_space(std::size_t i) const {
    for (;;) {
      i = skip_blanks(i);
      // Line breaks and whole comment lines are skipped as well as blanks, so a scan continues
      // across them.
      if (at(i) == '\r' || at(i) == '\n') {
        ++i;
      } else if (at(i) == '#') {
        i = line_end(i);
      } else {
        return i;
      }
    }
  }
  std::size_t line_end(std::size_t i) const {
    const auto end = t_.find('\n', i);
    return end == std::string_view::npos ? t_.size() : end;
  }
  std::size_t line_start(std::size_t i) const {
    // The search starts at i - 1 so that a position just after a newline finds that newline, e.g.
    // in "ab\ncd", i = 3 gives 3.
    const auto start = i == 0 ? std::string_view::npos : t_.rfind('\n', i - 1);
    return start == std::string_view::npos ? 0 : start + 1;
  }

  // The position after the string that begins at `i` (a quote), or nothing when it is not closed.
  std::optional<std::size_t> skip_string(std::size_t i) const {
    // Precondition: i is in range and t_[i] is a single or double quote.
    const char quote = t_[i];
    const bool triple = at(i + 1) == quote && at(i + 2) == quote;
    if (triple) {
      const std::string closing(3, quote);
      std::size_t j = i + 3;
      for (;;) {
        const auto found = t_.find(closing, j);
        if (found == std::string_view::npos) return std::nullopt;
        // A triple quote preceded by an escaping backslash in a basic string is content; the
        // search resumes one character later.
        if (quote == '"' && escaped(found)) {
          j = found + 1;
          continue;
        }
        // For five quotes in a row at the close, found is the first of them and end moves from
        // found + 3 to found + 5, leaving the first two quotes in the content.
        std::size_t end = found + 3;
        while (at(end) == quote && end < found + 5) ++end;  // up to two quotes may end the content
        return end;
      }
    }
    // One-line strings: a newline before the closing quote means not closed, and only basic
    // strings skip the character after a backslash, since literal strings have no escapes.
    for (std::size_t j = i + 1; j < t_.size(); ++j) {
      if (t_[j] == '\n') return std::nullopt;
      if (quote == '"' && t_[j] == '\\') {
        ++j;
        continue;
      }
      if (t_[j] == quote) return j + 1;
    }
    return std::nullopt;
  }

  // The end of the value that begins at `i`: the end of its line, past any brackets and strings
  // it opens (an array may span lines).
  Result<std::size_t> value_end(std::size_t i) const {
    // Strings and comments are skipped as wholes so brackets inside them do not count; a newline
    // ends the value only at depth 0 or less, so "[\"a\",\n\"b\"]" spans two lines. The result is
    // the newline's position or the text's end.
    int depth = 0;
    while (i < t_.size()) {
      const char c = t_[i];
      if (c == '"' || c == '\'') {
        auto end = skip_string(i);
        if (!end) return Error("a string is not closed");
        i = *end;
      } else if (c == '#') {
        i = line_end(i);
      } else if (c == '[' || c == '{') {
        ++depth;
        ++i;
      } else if (c == ']' || c == '}') {
        --depth;
        ++i;
      } else if (c == '\n' && depth <= 0) {
        return i;
      } else {
        ++i;
      }
    }
    return i;
  }

  std::string_view slice(std::size_t begin, std::size_t end) const { return t_.substr(begin, end - begin); }

 private:
  // An odd run of backslashes escapes the quote: \""" is escaped, \\""" is not.
  bool escaped(std::size_t quote) const {
    std::size_t backslashes = 0;
    while (quote > backslashes && t_[quote - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
  }

  std::string_view t_;
};

// A trailing '\r' is also dropped, so CRLF lines trim like LF lines.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A key as written, without the quotes of a quoted key.
std::string unquote_key(std::string_view key) {
  key = trim(key);
  // Only a key whose first and last characters are the same quote is unquoted, and escapes inside
  // it are not decoded; "a".b stays as written.
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
    return std::string(key.substr(1, key.size() - 2));
  }
  return std::string(key);
}

// Encodes one code point in one to four UTF-8 bytes by range, e.g. 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

// The text of a one-line string token (quotes included). Multi-line strings are taken as
// written; the read-back check catches any difference.
std::string string_value(std::string_view token) {
  const char quote = token.front();
  // The size check keeps the empty basic string "" (size 2) from being read as a triple-quoted
  // one.
  const std::size_t q = token.size() >= 6 && token[1] == quote && token[2] == quote ? 3 : 1;
  std::string_view body = token.substr(q, token.size() - 2 * q);
  // Literal strings are returned unchanged, as they have no escapes.
  if (quote == '\'') return std::string(body);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A backslash that is the last character is kept as it is.
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out.push_back(body[i]);
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        std::uint32_t code = 0;
        for (std::size_t d = 1; d <= digits && i + d < body.size(); ++d) {
          const char h = body[i + d];
          const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : 0;
          code = code * 16 + static_cast<std::uint32_t>(v);
        }
        append_utf8(out, std::min<std::uint32_t>(code, 0x10ffff));
        i += digits;
        break;
      }
      // Any other escaped character, including \" and \\, stands for itself.
      default: out.push_back(e);
    }
  }
  return out;
}

// A TOML basic string holding `text`.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Positions refer to the text as it was read; any edit shifts them, which is why callers read the
// layout again after each change.
struct Element {
  std::size_t begin, end;  // the string token
  std::optional<std::size_t> comma;  // the comma after it
  std::string value;
};

struct ListValue {
  std::size_t open, close;  // the brackets
  std::vector<Element> elements;
};

struct Layout {
  bool has_table = false;
  // It starts just after the header line and moves past each key of the table, so new lists go
  // after the table's last key.
  std::size_t table_end = 0;  // where a new key of the table goes (the start of a line)
  std::array<std::optional<ListValue>, 3> lists;  // by kListKeys
};

// Accepts only quoted strings separated by commas, with blanks, line breaks and comments between
// them; a trailing comma such as ["a", ] is allowed, and [] gives no elements.
Result<ListValue> read_list(const Scanner& s, std::size_t open) {
  if (s.at(open) != '[') return Error("a permission list is not an array");
  ListValue list{open, 0, {}};
  std::size_t i = s.skip_space(open + 1);
  while (s.at(i) != ']') {
    if (s.at(i) != '"' && s.at(i) != '\'') return Error("a permission list holds something other than strings");
    auto end = s.skip_string(i);
    if (!end) return Error("a string is not closed");
    Element element{i, *end, std::nullopt, string_value(s.slice(i, *end))};
    i = s.skip_space(*end);
    if (s.at(i) == ',') {
      element.comma = i;
      i = s.skip_space(i + 1);
    } else if (s.at(i) != ']') {
      return Error("a permission list is not closed");
    }
    list.elements.push_back(std::move(element));
  }
  list.close = i;
  return list;
}

// Where the `[permissions]` table and its three lists are.
Result<Layout> read_layout(std::string_view text) {
  // Each header sets the current table; keys are then read one value at a time, and only keys
  // inside [permissions] are looked at closely.
  const Scanner s(text);
  Layout layout;
  std::string table;  // the current table's header, as written
  std::size_t i = 0;
  for (;;) {
    i = s.skip_space(i);
    if (i >= s.size()) break;
    if (s.at(i) == '[') {
      const std::size_t line_end = s.line_end(i);
      const bool array_table = s.at(i + 1) == '[';
      const std::size_t name_begin = i + (array_table ? 2 : 1);
      const auto close = text.find(']', name_begin);
      // The closing bracket of a header must come before the end of its line.
      if (close == std::string_view::npos || close > line_end) return Error("a table header is not closed");
      table = array_table ? std::string() : unquote_key(text.substr(name_begin, close - name_begin));
      if (table == "permissions") {
        if (layout.has_table) return Error("the [permissions] table is given twice");
        layout.has_table = true;
        // The min keeps table_end within the text when the header is the last line and has no
        // newline.
        layout.table_end = std::min(line_end + 1, s.size());
      }
      i = line_end;
      continue;
    }
    // key = value
    std::size_t equals = i;
    // Quoted parts of a key are skipped, so an '=' inside a quoted key does not split it from its
    // value.
    while (equals < s.size() && s.at(equals) != '=' && s.at(equals) != '\n') {
      if (s.at(equals) == '"' || s.at(equals) == '\'') {
        auto end = s.skip_string(equals);
        if (!end) return Error("a key is not closed");
        equals = *end;
      } else {
        ++equals;
      }
    }
    if (s.at(equals) != '=') return Error("a line is neither a table nor a key");
    const std::string key = unquote_key(text.substr(i, equals - i));
    const std::size_t value = s.skip_blanks(equals + 1);
    auto end = s.value_end(value);
    if (!end) return end.error();
    // Dotted top-level keys such as permissions.block = [...] or an inline permissions = {...} are
    // refused, because only the table form can be edited.
    if (table.empty() && (key == "permissions" || key.starts_with("permissions."))) {
      return Error("the permissions are not written as a [permissions] table");
    }
    if (table == "permissions") {
      for (std::size_t k = 0; k < kListKeys.size(); ++k) {
        if (key != kListKeys[k]) continue;
        auto list = read_list(s, value);
        if (!list) return list.error();
        layout.lists[k] = std::move(*list);
      }
      // Every key in the table moves table_end past its value, including keys other than the three
      // lists.
      layout.table_end = std::min(*end + 1, s.size());
    }
    i = *end;
  }
  return layout;
}

// --- changing it ----------------------------------------------------------------------------

std::size_t key_index(std::string_view key) {
  // An unknown key gives 3, one past the end; callers pass only keys from kListKeys.
  return static_cast<std::size_t>(std::find(kListKeys.begin(), kListKeys.end(), key) - kListKeys.begin());
}

// Removes [begin, end); a line left blank by it goes whole.
void erase_range(std::string& text, std::size_t begin, std::size_t end) {
  // Worked case: for a line "  \"a\",\n", begin is at the quote and end at the newline; blanks on
  // both sides trim to nothing, so the whole line and its newline go. On the last line without a
  // newline, only the range is removed.
  const Scanner s(text);
  const std::size_t start = s.line_start(begin);
  const std::size_t stop = s.line_end(end);
  if (trim(s.slice(start, begin)).empty() && trim(s.slice(end, stop)).empty() && stop < text.size()) {
    text.erase(start, stop + 1 - start);
  } else {
    text.erase(begin, end - begin);
  }
}

void remove_element(std::string& text, const ListValue& list, std::size_t index) {
  const Scanner s(text);
  const Element& e = list.elements[index];
  // An element with a comma goes together with that comma and the blanks after it.
  if (e.comma) {
    erase_range(text, e.begin, s.skip_blanks(*e.comma + 1));
  } else if (index > 0 && list.elements[index - 1].comma) {
    // The last element without a trailing comma takes the comma before it along (and what lies
    // between, unless that holds a comment).
    const std::size_t comma = *list.elements[index - 1].comma;
    // With no comment between, e.g. ["a", "b"], removing "b" erases from the comma through "b",
    // leaving ["a"].
    if (s.slice(comma, e.begin).find('#') == std::string_view::npos) {
      text.erase(comma, e.end - comma);
    } else {
      // The element is erased before the comma because it lies after it, so the comma's position
      // is still valid for the second erase.
      text.erase(e.begin, e.end - e.begin);
      erase_range(text, comma, comma + 1);
    }
  } else {
    // A sole element without a comma leaves an empty list: ["a"] becomes [].
    text.erase(e.begin, e.end - e.begin);
  }
}

void append_element(std::string& text, const ListValue& list, std::string_view app) {
  if (list.elements.empty()) {
    // An empty list gets the name right after '['; otherwise it goes after the last element's
    // closing quote, before any trailing comma.
    text.insert(list.open + 1, toml_string(app));
  } else {
    text.insert(list.elements.back().end, ", " + toml_string(app));
  }
}

// Example: "allow_observe" with {"x"} gives allow_observe = ["x"] followed by a newline.
std::string list_line(std::string_view key, const std::vector<std::string>& entries) {
  std::string line = fmt::format("{} = [", key);
  for (std::size_t i = 0; i < entries.size(); ++i) line += (i ? ", " : "") + toml_string(entries[i]);
  return line + "]\n";
}

// Why the lists would not give `app` the access asked for: the entry that decides first.
std::optional<std::string> conflict(const config::PermissionConfig& lists, const AccessChange& change) {
  // Lists are checked in this order and the search stops at the target list; any earlier list
  // entry that matches the application overrides it. Since apply_changes has already removed
  // entries equal to the name, a match left there is an entry written differently.
  const std::vector<std::pair<std::string_view, const std::vector<std::string>*>> order = {
      {"block", &lists.block}, {"allow_interact", &lists.allow_interact}, {"allow_observe", &lists.allow_observe}};
  for (const auto& [key, entries] : order) {
    if (key == list_key(change.access)) return std::nullopt;
    for (const auto& entry : *entries) {
      if (permissions::PermissionManager::matches_any(change.app, {entry})) {
        return fmt::format("{} also matches the entry \"{}\" in {}, which is checked first; change or remove that "
                           "entry in the file by hand",
                           change.app, entry, key);
      }
    }
  }
  return std::nullopt;
}

// A missing file reads as empty text, so saving can create it.
Result<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string();
    return Error(fmt::format("Cannot read {}: {}", file.string(), std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error(fmt::format("Cannot read {}", file.string()));
  return text.str();
}

vantrel::Status replace_file(const fs::path& file, const std::string& text) {
  struct stat info {};
  // An existing file keeps its permission bits; a new one gets 0600, with its parent directories
  // created and the parent made 0700 when that reports no error.
  mode_t mode = 0600;
  if (::stat(file.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
  } else {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (!ec) ::chmod(file.parent_path().c_str(), 0700);
  }
  // The temporary file sits next to the target, so rename stays on one filesystem and swaps in the
  // complete text at once; O_NOFOLLOW refuses a symlink at that path.
  const fs::path partial = fs::path(file).concat(fmt::format(".{}.part", ::getpid()));
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("Cannot write {}: {}", partial.string(), std::strerror(errno)));
  bool ok = ::fchmod(fd, mode) == 0;
  // Writes until every byte is out, retrying after EINTR; a zero or negative count ends the loop
  // as a failure.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // errno is saved before close so that close cannot replace the cause reported for a failed write
  // or fsync.
  const int error = errno;
  ::close(fd);
  // On any failure the temporary file is removed and the target is left as it was.
  if (!ok || ::rename(partial.c_str(), file.c_str()) != 0) {
    const int failure = ok ? errno : error;
    ::unlink(partial.c_str());
    return Error(fmt::format("Cannot write {}: {}", file.string(), std::strerror(failure)));
  }
  return {};
}

}  // namespace

// Changes apply in order: each removes every case-insensitively equal entry from all three lists
// and appends the name to its target list, so the last change for an application wins. Example:
// block ["Foo"] with {foo, Allow} gives empty block and "foo" at the end of allow_interact.
config::PermissionConfig apply_changes(config::PermissionConfig lists, const std::vector<AccessChange>& changes) {
  for (const auto& change : changes) {
    for (std::string_view key : kListKeys) {
      std::erase_if(list_of(lists, key), [&](const std::string& entry) { return same_name(entry, change.app); });
    }
    list_of(lists, list_key(change.access)).push_back(change.app);
  }
  return lists;
}

Result<std::string> edit_permission_lists(std::string_view document, const config::PermissionConfig& current,
                                          const std::vector<AccessChange>& changes) {
  std::string text(document);
  config::PermissionConfig expected = current;
  std::array<bool, 3> write_out{};  // lists the document leaves out that must now be written

  for (const auto& change : changes) {
    if (change.app.empty()) return Error("An application name is empty");
    // The conflict is judged on the lists as they would be after this change.
    if (auto why = conflict(apply_changes(expected, {change}), change)) return Error(*why);
    for (std::string_view key : kListKeys) {
      const std::size_t k = key_index(key);
      // The layout is read again after every removal, since offsets shift; the loop ends when no
      // equal entry is left, which also removes duplicates.
      for (;;) {
        auto layout = read_layout(text);
        if (!layout) return layout.error();
        const auto& list = layout->lists[k];
        // A list missing from the document whose expected contents hold the application is written
        // out whole at the end, from expected.
        if (!list) {
          if (std::any_of(list_of(expected, key).begin(), list_of(expected, key).end(),
                          [&](const std::string& e) { return same_name(e, change.app); })) {
            write_out[k] = true;
          }
          break;
        }
        auto found = std::find_if(list->elements.begin(), list->elements.end(),
                                  [&](const Element& e) { return same_name(e.value, change.app); });
        if (found == list->elements.end()) break;
        remove_element(text, *list, static_cast<std::size_t>(found - list->elements.begin()));
      }
    }
    // expected is updated after the text so that the next change's conflict check sees this one.
    expected = apply_changes(std::move(expected), {change});
    const std::size_t target = key_index(list_key(change.access));
    auto layout = read_layout(text);
    if (!layout) return layout.error();
    if (layout->lists[target]) {
      append_element(text, *layout->lists[target], change.app);
    } else {
      write_out[target] = true;
    }
  }

  // Each list marked in write_out is written as a full line from the final expected lists, in
  // kListKeys order.
  std::string lines;
  for (std::size_t k = 0; k < kListKeys.size(); ++k) {
    if (write_out[k]) lines += list_line(kListKeys[k], list_of(expected, kListKeys[k]));
  }
  if (!lines.empty()) {
    auto layout = read_layout(text);
    if (!layout) return layout.error();
    if (layout->has_table) {
      std::size_t at = layout->table_end;
      // When the table ends at a file end lacking a newline, one is added so that the new lines do
      // not join the last value.
      if (at > 0 && at == text.size() && text.back() != '\n') {
        text.push_back('\n');
        at = text.size();
      }
      text.insert(at, lines);
    } else {
      // Without a table, a new [permissions] table is appended after a blank line.
      if (!text.empty() && text.back() != '\n') text.push_back('\n');
      if (!text.empty()) text.push_back('\n');
      text += "[permissions]\n" + lines;
    }
  }

  // The edited text must parse and its three lists must equal expected exactly; otherwise nothing
  // is returned to write.
  auto reread = config::parse_config(text);
  if (!reread) return Error("The edited file would not read back: " + reread.error().message());
  if (reread->permissions.allow_interact != expected.allow_interact ||
      reread->permissions.allow_observe != expected.allow_observe || reread->permissions.block != expected.block) {
    return Error("The edited file would not read back as intended");
  }
  return text;
}

// Picks the first candidate that exists; otherwise the first absolute candidate other than
// /etc/vantrel/host.toml; otherwise the relative "vantrel-host.toml".
fs::path save_target(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  for (const auto& candidate : candidates) {
    if (candidate.is_absolute() && candidate != "/etc/vantrel/host.toml") return candidate;
  }
  return "vantrel-host.toml";
}

vantrel::Status save_permission_changes(const fs::path& file, const std::vector<AccessChange>& changes) {
  std::error_code ec;
  // An existing file is canonicalized so that the rename replaces the file a symlink points to,
  // not the link itself.
  const fs::path target = fs::exists(file, ec) ? fs::canonical(file, ec) : file;
  if (ec) return Error(fmt::format("Cannot resolve {}: {}", file.string(), ec.message()));
  auto text = read_text(target);
  if (!text) return text.error();
  auto current = config::parse_config(*text);
  // A file that does not parse is refused before any edit, so its text is never rewritten.
  if (!current) {
    return Error(fmt::format("{} does not read as a valid configuration ({}); fix it first", target.string(),
                             current.error().message()));
  }
  auto edited = edit_permission_lists(*text, current->permissions, changes);
  if (!edited) return edited.error();
  return replace_file(target, *edited);
}

}  // namespace vantrel_host::control
