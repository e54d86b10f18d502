// The host's settings: built-in defaults, then one TOML file, then environment variables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/core/result.hpp"

namespace vantrel_host::config {

// The signaling server used when none is configured; also the `--server` option's default.
inline constexpr std::string_view kDefaultServerUrl = "ws://localhost:8080/ws";

struct PermissionConfig {
  std::string default_permission = "hidden";
  std::vector<std::string> allow_interact = {
      "Pro Tools",    "Logic Pro",      "Ableton Live",     "Cubase",
      "Nuendo",       "Studio One",     "FL Studio",        "Reaper",
      "Luna",         "Bitwig Studio",  "RedNet Control",   "RedNet Control 2",
      "Dante Controller", "FabFilter",  "iZotope",          "Waves"};
  std::vector<std::string> allow_observe = {};
  std::vector<std::string> block = {
      "Keychain Access", "1Password", "Bitwarden",       "LastPass", "System Preferences",
      "System Settings", "Terminal",  "iTerm",           "Messages", "Mail",
      "Slack",           "Discord",   "Zoom"};

  friend bool operator==(const PermissionConfig&, const PermissionConfig&) = default;
};

struct HostConfig {
  std::string server{kDefaultServerUrl};
  std::optional<std::string> password;
  std::optional<std::string> turn_url;
  std::optional<std::string> turn_username;
  std::optional<std::string> turn_credential;
  std::optional<std::string> stun_urls;
  std::uint8_t jpeg_quality = 75;
  std::uint32_t target_fps = 30;
  bool adaptive_quality = true;
  bool capture_cursor = true;
  // The key a remote client's Command presses on this desktop: "control" (what Linux applications
  // use for the shortcuts that take Command on a Mac) or "super" (whose combinations belong to
  // the desktop on X11 and are therefore never posted).
  std::string command_key = "control";
  // Media mode (windows as video tracks, the audio as Opus) for clients that ask for it.
  bool media_mode = true;
  std::uint32_t max_video_kbps = 4000;  // per client and window
  std::uint32_t audio_kbps = 160;
  std::string video_codec = "vp9";  // the preferred one: "vp8", "vp9" or "h264"
  // How many clients may be in media mode at once (each costs an encoder per captured window);
  // further ones stay on the data channel.
  std::uint32_t max_media_clients = 4;
  // Fan-out through an SFU (a Janus VideoRoom): off unless `sfu_url` is set. The VideoRoom's
  // admin key comes from VANTREL_SFU_ADMIN_KEY or from the first line of `sfu_admin_key_file`
  // (a file only its owner may read), never from the command line or this file itself.
  std::optional<std::string> sfu_url;
  std::optional<std::string> sfu_admin_key;  // from the environment only
  std::optional<std::string> sfu_admin_key_file;
  // Where the host writes the room's subscription details while the room exists.
  std::optional<std::string> sfu_room_file;
  // The control page on 127.0.0.1: whether it runs, its port (0: any free one), and whether a
  // joining client waits until the host lets it in.
  bool control_page = true;
  std::uint16_t control_port = 7437;
  bool ask_before_admitting = false;
  PermissionConfig permissions;

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// Checks the media settings' ranges and names (the file's types are checked when it is read).
vantrel::Status validate_media_settings(const HostConfig& config);

// Reads an environment variable; nothing when it is unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> read_process_env(const char* name);

// Where the user's configuration file lives: under "Library/Application Support" in the home
// directory (macOS), or in the XDG configuration directory (other systems).
enum class ConfigLayout { ApplicationSupport, Xdg };
#ifdef __APPLE__
inline constexpr ConfigLayout kNativeConfigLayout = ConfigLayout::ApplicationSupport;
#else
inline constexpr ConfigLayout kNativeConfigLayout = ConfigLayout::Xdg;
#endif

// The candidate files, in order: "vantrel-host.toml" in the working directory, the user's
// configuration file, "/etc/vantrel/host.toml". The user's file is left out when no home
// directory can be found.
std::vector<std::filesystem::path> config_candidates(const EnvReader& env = read_process_env,
                                                     ConfigLayout layout = kNativeConfigLayout);

// Decodes one configuration document. Missing keys take their defaults, unknown keys are
// skipped; a wrong type, an out-of-range number or invalid TOML is an error.
vantrel::Result<HostConfig> parse_config(std::string_view toml_text);

// Applies the VANTREL_* overrides to `config`.
void apply_env_overrides(HostConfig& config, const EnvReader& env = read_process_env);

// Defaults, then the first existing candidate file, then the environment. Never fails: a file
// that cannot be used is reported in the log and contributes nothing.
HostConfig load_config(const std::vector<std::filesystem::path>& candidates,
                       const EnvReader& env);
HostConfig load_config();

}  // namespace vantrel_host::config
