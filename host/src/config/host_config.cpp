/*
 * Builds the host's settings. config_candidates lists the paths in the order they are tried.
 * load_config takes the first path that exists, reads at most one byte past kMaxConfigBytes from
 * it, and passes the text to parse_config. parse_config checks UTF-8 and TOML and copies each
 * known top-level key into a HostConfig, after which apply_env_overrides lays VANTREL_* variables
 * over the result. Keys it does not know are skipped, and the first key of the wrong type or range
 * ends parsing with an error that names the key and its line and column. validate_media_settings
 * checks the media limits as a separate step.
 */
#include "config/host_config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/toml_guard.hpp"

#include "vantrel/core/log.hpp"
#include "vantrel/core/utf8.hpp"

namespace vantrel_host::config {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::Status;

const vantrel::log::Logger kLog{"vantrel_host::config"};

// Media mode's bitrate limits: below 100 kbit/s no screen is readable; Opus takes 6-510 kbit/s
// and needs about 32 for stereo music.
constexpr std::uint32_t kMinVideoKbps = 100;
constexpr std::uint32_t kMaxVideoKbps = 50000;
constexpr std::uint32_t kMinAudioKbps = 32;
constexpr std::uint32_t kMaxAudioKbps = 510;
constexpr std::uint32_t kMaxMediaClients = 64;

// Gives the suffix every type or value error ends with, taken from where the node begins in the
// source.
std::string position(const toml::node& node) {
  const auto& begin = node.source().begin;
  return fmt::format(" at line {}, column {}", begin.line, begin.column);
}

// Strings are shown verbatim inside quotes, and scalars are shown in backticks. Dates, times and
// date-times all reach the default case.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "date or time";
  }
}

Error invalid_type(std::string_view key, const toml::node& node, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {} for key `{}`{}", describe(node),
                           expected, key, position(node)));
}

Status read_string(std::string_view key, const toml::node& node, std::string& out) {
  if (!node.is_string()) return invalid_type(key, node, "a string");
  out = node.as_string()->get();
  return {};
}

// When the value is not a string, out keeps whatever it held before.
Status read_optional_string(std::string_view key, const toml::node& node,
                            std::optional<std::string>& out) {
  std::string value;
  if (auto s = read_string(key, node, value); !s) return s;
  out = std::move(value);
  return {};
}

// Negative values fail the first test before the cast, so the unsigned comparison only sees values
// of zero or more. For jpeg_quality = 300 with Int as std::uint8_t, 300 is above 255, so the error
// reads "invalid value: integer `300`, expected u8".
template <class Int>
Status read_unsigned(std::string_view key, const toml::node& node, Int& out,
                     std::string_view type_name) {
  if (!node.is_integer()) return invalid_type(key, node, type_name);
  const std::int64_t value = node.as_integer()->get();
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Int>::max()) {
    return Error(fmt::format("invalid value: integer `{}`, expected {} for key `{}`{}", value,
                             type_name, key, position(node)));
  }
  out = static_cast<Int>(value);
  return {};
}

Status read_bool(std::string_view key, const toml::node& node, bool& out) {
  if (!node.is_boolean()) return invalid_type(key, node, "a boolean");
  out = node.as_boolean()->get();
  return {};
}

// The list is built in a local vector, so out is unchanged when any element fails. The error's
// position then points at that element, not at the array.
Status read_string_list(std::string_view key, const toml::node& node,
                        std::vector<std::string>& out) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return invalid_type(key, node, "a sequence");
  std::vector<std::string> values;
  for (const auto& item : *array) {
    if (!item.is_string()) return invalid_type(key, item, "a string");
    values.push_back(item.as_string()->get());
  }
  out = std::move(values);
  return {};
}

// Unknown keys inside the table are skipped. Keys that are absent leave their fields at the values
// already in out.
Status read_permissions(const toml::node& node, PermissionConfig& out) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid_type("permissions", node, "struct PermissionConfig");
  for (const auto& [key, value] : *table) {
    const std::string_view k = key.str();
    Status status;
    if (k == "default_permission") {
      status = read_string(k, value, out.default_permission);
    } else if (k == "allow_interact") {
      status = read_string_list(k, value, out.allow_interact);
    } else if (k == "allow_observe") {
      status = read_string_list(k, value, out.allow_observe);
    } else if (k == "block") {
      status = read_string_list(k, value, out.block);
    }
    if (!status) return status;
  }
  return {};
}

// An empty HOME counts as unset. The fallback reads the passwd entry of the real user ID. When
// sysconf returns -1 (no limit reported), a 16384-byte buffer is used instead.
std::optional<std::string> home_directory(const EnvReader& env) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

// stat follows links, so a dangling link counts as absent. A file that exists but cannot be opened
// still counts, so load_config reports it rather than moving to the next candidate.
bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Reading a directory "succeeds" with no data on some systems; refuse it explicitly.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Error("Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("cannot open file: {}", std::strerror(errno)));
  // One byte more than a configuration may hold is enough to tell that it is too large.
  std::string contents(kMaxConfigBytes + 1, '\0');
  // A file shorter than the buffer sets eofbit and failbit but not badbit, so only bad() is
  // treated as a read error. A larger file comes back with one byte more than kMaxConfigBytes, and
  // read_file does not reject it itself.
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (in.bad()) return Error(fmt::format("cannot read file: {}", std::strerror(errno)));
  contents.resize(static_cast<std::size_t>(in.gcount()));
  return contents;
}

// An optional "+" and one or more ASCII digits, within the type's range.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after each digit. A value that passes is at most the type's maximum, so the
    // next multiplication by 10 cannot overflow 64 bits. Example: "4294967296" for std::uint32_t
    // passes until its last digit and is rejected there. "+042" gives 42, while "", "+", "-1" and
    // " 5" all give nothing.
    if (value > std::numeric_limits<Int>::max()) return std::nullopt;
  }
  return static_cast<Int>(value);
}

}  // namespace

// A variable whose value is not valid UTF-8 is treated as unset.
std::optional<std::string> read_process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !vantrel::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// The working directory's vantrel-host.toml is tried first, then a per-user file, then
// /etc/vantrel/host.toml. A relative XDG_CONFIG_HOME such as "cfg" is ignored in favour of
// ~/.config. When no home directory can be found, no per-user path is added.
std::vector<std::filesystem::path> config_candidates(const EnvReader& env, ConfigLayout layout) {
  std::vector<std::filesystem::path> candidates{"vantrel-host.toml"};
  if (layout == ConfigLayout::ApplicationSupport) {
    if (auto home = home_directory(env)) {
      candidates.push_back(std::filesystem::path(*home) / "Library" / "Application Support" / "vantrel" / "host.toml");
    }
  } else if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    // XDG base directories: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
    candidates.push_back(std::filesystem::path(*xdg) / "vantrel" / "host.toml");
  } else if (auto home = home_directory(env)) {
    candidates.push_back(std::filesystem::path(*home) / ".config" / "vantrel" / "host.toml");
  }
  candidates.emplace_back("/etc/vantrel/host.toml");
  return candidates;
}

// The steps run in order: UTF-8 validation, then check_toml_text, then the toml++ parse with its
// position. A HostConfig is built only after all three succeed. Keys are handled in the table's
// iteration order, and the first failing key returns its error.
Result<HostConfig> parse_config(std::string_view toml_text) {
  if (!vantrel::utf8::is_valid(toml_text)) return Error("stream did not contain valid UTF-8");
  if (auto checked = check_toml_text(toml_text); !checked) {
    return Error(fmt::format("TOML parse error: {}", checked.error().message()));
  }
  toml::table document;
  try {
    document = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Error(fmt::format("TOML parse error at line {}, column {}: {}", begin.line,
                             begin.column, e.description()));
  }
  HostConfig config;
  for (const auto& [key, value] : document) {
    const std::string_view k = key.str();
    Status status;
    if (k == "server") {
      status = read_string(k, value, config.server);
    } else if (k == "password") {
      status = read_optional_string(k, value, config.password);
    } else if (k == "turn_url") {
      status = read_optional_string(k, value, config.turn_url);
    } else if (k == "turn_username") {
      status = read_optional_string(k, value, config.turn_username);
    } else if (k == "turn_credential") {
      status = read_optional_string(k, value, config.turn_credential);
    } else if (k == "stun_urls") {
      status = read_optional_string(k, value, config.stun_urls);
    } else if (k == "jpeg_quality") {
      status = read_unsigned(k, value, config.jpeg_quality, "u8");
    } else if (k == "target_fps") {
      status = read_unsigned(k, value, config.target_fps, "u32");
    } else if (k == "adaptive_quality") {
      status = read_bool(k, value, config.adaptive_quality);
    } else if (k == "capture_cursor") {
      status = read_bool(k, value, config.capture_cursor);
    } else if (k == "command_key") {
      status = read_string(k, value, config.command_key);
    } else if (k == "media_mode") {
      status = read_bool(k, value, config.media_mode);
    } else if (k == "max_video_kbps") {
      status = read_unsigned(k, value, config.max_video_kbps, "u32");
    } else if (k == "audio_kbps") {
      status = read_unsigned(k, value, config.audio_kbps, "u32");
    } else if (k == "video_codec") {
      status = read_string(k, value, config.video_codec);
    } else if (k == "max_media_clients") {
      status = read_unsigned(k, value, config.max_media_clients, "u32");
    } else if (k == "sfu_url") {
      status = read_optional_string(k, value, config.sfu_url);
    } else if (k == "sfu_admin_key_file") {
      status = read_optional_string(k, value, config.sfu_admin_key_file);
    } else if (k == "sfu_room_file") {
      status = read_optional_string(k, value, config.sfu_room_file);
    } else if (k == "control_page") {
      status = read_bool(k, value, config.control_page);
    } else if (k == "control_port") {
      status = read_unsigned(k, value, config.control_port, "u16");
    } else if (k == "ask_before_admitting") {
      status = read_bool(k, value, config.ask_before_admitting);
    } else if (k == "permissions") {
      status = read_permissions(value, config.permissions);
    }
    if (!status) return status.error();
  }
  return config;
}

// A variable that is set replaces the file's value even when it is empty. No range is checked
// here. A JPEG quality or frame rate that does not parse is dropped without a warning, unlike the
// media variables below. The SFU admin key itself can come only from the environment, since
// parse_config reads no such key.
void apply_env_overrides(HostConfig& config, const EnvReader& env) {
  if (auto v = env("VANTREL_SERVER")) config.server = std::move(*v);
  if (auto v = env("VANTREL_PASSWORD")) config.password = std::move(*v);
  if (auto v = env("VANTREL_TURN_URL")) config.turn_url = std::move(*v);
  if (auto v = env("VANTREL_TURN_USERNAME")) config.turn_username = std::move(*v);
  if (auto v = env("VANTREL_TURN_CREDENTIAL")) config.turn_credential = std::move(*v);
  if (auto v = env("VANTREL_STUN_URLS")) config.stun_urls = std::move(*v);
  if (auto v = env("VANTREL_COMMAND_KEY")) config.command_key = std::move(*v);
  if (auto v = env("VANTREL_JPEG_QUALITY")) {
    if (auto q = parse_decimal<std::uint8_t>(*v)) config.jpeg_quality = *q;
  }
  if (auto v = env("VANTREL_TARGET_FPS")) {
    if (auto fps = parse_decimal<std::uint32_t>(*v)) config.target_fps = *fps;
  }
  // Comparison is case-insensitive, so "TRUE" and "Yes" both switch media mode on.
  if (auto v = env("VANTREL_MEDIA_MODE")) {
    const std::string value = vantrel::utf8::to_lower(*v);
    if (value == "true" || value == "1" || value == "yes") {
      config.media_mode = true;
    } else if (value == "false" || value == "0" || value == "no") {
      config.media_mode = false;
    } else {
      kLog.warn("Ignoring VANTREL_MEDIA_MODE={}: use true or false", vantrel::log::debug_quoted(*v));
    }
  }
  // A value that is not a whole number leaves the setting unchanged and logs the quoted text.
  auto read_count = [&](const char* name, std::uint32_t& out) {
    if (auto v = env(name)) {
      if (auto kbps = parse_decimal<std::uint32_t>(*v)) {
        out = *kbps;
      } else {
        kLog.warn("Ignoring {}={}: not a whole number", name, vantrel::log::debug_quoted(*v));
      }
    }
  };
  read_count("VANTREL_MAX_VIDEO_KBPS", config.max_video_kbps);
  read_count("VANTREL_AUDIO_KBPS", config.audio_kbps);
  read_count("VANTREL_MAX_MEDIA_CLIENTS", config.max_media_clients);
  if (auto v = env("VANTREL_VIDEO_CODEC")) config.video_codec = std::move(*v);
  if (auto v = env("VANTREL_SFU_URL")) config.sfu_url = std::move(*v);
  if (auto v = env("VANTREL_SFU_ADMIN_KEY")) config.sfu_admin_key = std::move(*v);
  if (auto v = env("VANTREL_SFU_ADMIN_KEY_FILE")) config.sfu_admin_key_file = std::move(*v);
  if (auto v = env("VANTREL_SFU_ROOM_FILE")) config.sfu_room_file = std::move(*v);
}

// Bounds are inclusive. For example, audio_kbps = 31 fails and 32 passes, and max_media_clients =
// 0 is allowed. The codec is compared in lower case, so "VP9" is accepted. The error quotes at
// most 32 characters of the given name.
Status validate_media_settings(const HostConfig& config) {
  if (config.max_video_kbps < kMinVideoKbps || config.max_video_kbps > kMaxVideoKbps) {
    return Error(fmt::format("max_video_kbps must be between {} and {} (got {})", kMinVideoKbps, kMaxVideoKbps,
                             config.max_video_kbps));
  }
  if (config.audio_kbps < kMinAudioKbps || config.audio_kbps > kMaxAudioKbps) {
    return Error(fmt::format("audio_kbps must be between {} and {} (got {})", kMinAudioKbps, kMaxAudioKbps,
                             config.audio_kbps));
  }
  if (config.max_media_clients > kMaxMediaClients) {
    return Error(fmt::format("max_media_clients must be at most {} (got {})", kMaxMediaClients, config.max_media_clients));
  }
  const std::string codec = vantrel::utf8::to_lower(config.video_codec);
  if (codec != "vp8" && codec != "vp9" && codec != "h264") {
    return Error(fmt::format("video_codec must be \"vp8\", \"vp9\" or \"h264\" (got {})",
                             vantrel::log::debug_quoted(vantrel::log::excerpt(config.video_codec, 32))));
  }
  return Status{};
}

// Only the first candidate that exists is used. If it cannot be read or parsed, a warning is
// logged and the search still stops, leaving the defaults. Environment overrides are applied in
// every case, including when no candidate exists.
HostConfig load_config(const std::vector<std::filesystem::path>& candidates,
                       const EnvReader& env) {
  HostConfig config;
  for (const auto& path : candidates) {
    if (!path_exists(path)) continue;
    auto loaded = [&]() -> Result<HostConfig> {
      auto text = read_file(path);
      if (!text) return text.error();
      return parse_config(*text);
    }();
    if (loaded) {
      config = std::move(*loaded);
      kLog.info("Loaded configuration from {}", vantrel::log::debug_quoted(path.string()));
    } else {
      kLog.warn("Failed to load config file {}: {}", vantrel::log::debug_quoted(path.string()),
                loaded.error().message());
    }
    break;
  }
  apply_env_overrides(config, env);
  return config;
}

// Uses config_candidates with its default arguments and reads from the real process environment.
HostConfig load_config() { return load_config(config_candidates(), read_process_env); }

}  // namespace vantrel_host::config
