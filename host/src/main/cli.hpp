// The command line of vantrel-host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vantrel/core/result.hpp"
#include "vantrel/core/version.hpp"

namespace vantrel_host {

inline constexpr const char* kProgramName = "vantrel-host";
inline constexpr const char* kVersion = vantrel::kVersion;

struct StreamArgs {
  std::string server;
  std::optional<std::string> password;
  std::optional<std::string> turn_url;
  std::optional<std::string> turn_username;
  std::optional<std::string> turn_credential;
  bool no_media = false;
  std::optional<std::uint32_t> max_video_kbps;
  std::optional<std::uint32_t> max_media_clients;
  std::optional<std::uint32_t> audio_kbps;
  std::optional<std::string> video_codec;
  std::optional<std::string> sfu_url;
  bool no_control_page = false;
  std::optional<std::uint16_t> control_port;
};

enum class Command { Demo, Stream };

struct Cli {
  std::optional<std::string> log_dir;
  std::string log_prefix = "vantrel-host";
  bool quiet = false;
  bool verbose = false;
  std::optional<Command> command;  // absent means Demo
  StreamArgs stream;
};

// Parses the arguments. When parsing ends the process instead (help, version, usage error), the
// text has been printed and the exit status is returned: 0 for help and version, 2 for a usage
// error.
std::variant<Cli, int> parse_cli(int argc, const char* const* argv);

// The level directive for the program's own modules: -q wins over -v.
std::string own_level_directive(const Cli& cli);

// Checks the three TURN settings as a set; logs "TURN server configured: {}" when complete.
vantrel::Status validate_turn_config(const std::optional<std::string>& url,
                                     const std::optional<std::string>& username,
                                     const std::optional<std::string>& credential);

}  // namespace vantrel_host
