// Static files under the web root: mapping a request target to a regular file inside the root,
// never outside it, and the content type of a file.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantrel_signaling {

struct StaticLookup {
  enum class Outcome { Found, NotFound, BadRequest };
  Outcome outcome = Outcome::NotFound;
  std::filesystem::path file;  // canonical, when found
};

// `root` must be canonical. The target's path is percent-decoded; a ".." segment, a NUL byte or
// an invalid escape refuses the request; directories serve their index.html; symbolic links
// are followed only when they end inside the root; only regular files are served.
StaticLookup find_static_file(const std::filesystem::path& root, std::string_view target);

std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace vantrel_signaling
