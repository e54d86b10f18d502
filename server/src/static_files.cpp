/*
 * Maps a request target to a regular file under a canonical web root, and picks a content type
 * from a file's extension. find_static_file cuts off the query and fragment, percent-decodes the
 * rest and rebuilds a relative path from its segments. It then canonicalizes the path and requires
 * the result to stay under the root, repeating that check for a directory's index.html.
 */
#include "static_files.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel_signaling {
namespace {

namespace fs = std::filesystem;
using Outcome = StaticLookup::Outcome;

// Returns -1 for any character that is not a hex digit, which percent_decode treats as a refused
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two characters after '%': in "/a%4" (size 4) the '%' sits at i=2, and 2+2
      // >= 4 refuses it.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // A NUL byte is refused whether it was written literally or as "%00".
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// Compares whole path components, not strings: root /srv/www is not a prefix of /srv/www2/x,
// because "www" differs from "www2".
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// The canonical form of `path` when it exists and lies inside `root`.
std::optional<fs::path> canonical_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec || !inside(root, resolved)) return std::nullopt;
  return resolved;
}

}  // namespace

StaticLookup find_static_file(const fs::path& root, std::string_view target) {
  if (target.empty() || target.front() != '/') return {Outcome::BadRequest, {}};
  // When there is no '?' or '#', find_first_of returns npos and substr keeps the whole target.
  target = target.substr(0, target.find_first_of("?#"));
  auto decoded = percent_decode(target);
  if (!decoded) return {Outcome::BadRequest, {}};

  fs::path relative;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Splitting happens after decoding, so "%2f" acts as a separator and "%2e%2e" counts as "..".
    // Empty segments from "//" or a trailing slash are skipped, as is ".".
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return {Outcome::NotFound, {}};
    relative /= std::string(segment);
  }

  // canonical fails on a missing path and resolves symbolic links, so a link that points outside
  // the root fails the inside check.
  auto resolved = canonical_inside(root, root / relative);
  if (!resolved) return {Outcome::NotFound, {}};
  std::error_code ec;
  if (fs::is_directory(*resolved, ec)) {
    // The index is checked again, so a symlinked index.html cannot lead outside the root.
    resolved = canonical_inside(root, *resolved / "index.html");
    if (!resolved) return {Outcome::NotFound, {}};
  }
  if (!fs::is_regular_file(*resolved, ec)) return {Outcome::NotFound, {}};
  return {Outcome::Found, *resolved};
}

std::string_view content_type_for(const fs::path& file) {
  std::string extension = file.extension().string();
  // Characters go through unsigned char before tolower, and ".PNG" matches ".png".
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".html" || extension == ".htm") return "text/html; charset=utf-8";
  if (extension == ".js" || extension == ".mjs") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".json") return "application/json";
  if (extension == ".png") return "image/png";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".ico") return "image/x-icon";
  if (extension == ".txt") return "text/plain; charset=utf-8";
  if (extension == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

}  // namespace vantrel_signaling
