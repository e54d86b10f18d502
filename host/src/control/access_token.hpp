// The control page's secret: a random token that every request must carry, and the file in the
// user's runtime directory that keeps the page's address with it for the user alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/core/result.hpp"

namespace vantrel_host::control {

// 32 random bytes from the system's generator, as 64 lower-case hexadecimal digits.
vantrel::Result<std::string> make_access_token();

// Compares in time that does not depend on where the texts differ.
bool same_token(std::string_view expected, std::string_view given);

// Reads an environment variable; nothing when it is unset.
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> process_env(const char* name);

// The user's private runtime directory for the agent: $XDG_RUNTIME_DIR/vantrel when that is an
// absolute path, else vantrel-<uid> under $TMPDIR (or /tmp). Created with mode 0700 when
// missing; refused unless it is a real directory (no symbolic link) owned by this user that no
// one else may enter.
vantrel::Result<std::filesystem::path> private_runtime_dir(EnvLookup env = process_env);

// Writes `text` to `file` with mode 0600 (replacing it whole, never through a symbolic link).
vantrel::Status write_private_file(const std::filesystem::path& file, std::string_view text);

}  // namespace vantrel_host::control
