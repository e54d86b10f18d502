// The command line of vantrel-signaling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/core/result.hpp"
#include "vantrel/core/version.hpp"

namespace vantrel_signaling {

inline constexpr const char* kProgramName = "vantrel-signaling";
inline constexpr const char* kVersion = vantrel::kVersion;

struct ServerOptions {
  std::uint16_t port = 8080;  // 0: any free port
  std::string bind = "127.0.0.1";
  std::optional<std::filesystem::path> tls_cert;  // PEM certificate chain
  std::optional<std::filesystem::path> tls_key;   // PEM private key
  std::optional<std::filesystem::path> web_root;
  bool no_web_root = false;
  std::uint64_t session_lifetime_secs = 24 * 60 * 60;  // for hosts that ask for 0
  // A TURN relay handed to viewers over GET /ice-servers, with credentials made from its shared
  // secret (given together or not at all).
  std::vector<std::string> turn_urls;
  std::optional<std::string> turn_secret;
  std::uint64_t turn_credential_lifetime_secs = 60 * 60;
  // Origins besides the server's own whose pages may fetch /ice-servers.
  std::vector<std::string> allowed_origins;
  std::size_t max_connections = 4000;
  std::size_t max_connections_per_address = 64;
  std::uint64_t join_deadline_secs = 10;
  std::uint64_t message_deadline_secs = 10;
  bool quiet = false;
  bool verbose = false;
};

inline constexpr const char* kTurnSecretVariable = "VANTREL_TURN_SECRET";
// Every other option can be set by a variable of this prefix and its name (the packaged
// service's settings file, /etc/vantrel/signaling.conf, sets them).
inline constexpr const char* kEnvironmentPrefix = "VANTREL_SIGNALING_";

// Parses the arguments. When parsing ends the process instead (help, version, usage error), the
// text has been printed and the exit status is returned: 0 for help and version, 2 for a usage
// error.
std::variant<ServerOptions, int> parse_server_options(int argc, const char* const* argv);

// The folder static files are served from: --web-root; otherwise the viewer installed beside
// the program (<prefix>/share/vantrel/viewer), otherwise the source tree's viewer/ folder of a
// build tree; nothing when none exists or --no-web-root is given. An explicit folder that is not
// a directory is an error.
vantrel::Result<std::optional<std::filesystem::path>> resolve_web_root(const ServerOptions& options);

}  // namespace vantrel_signaling
