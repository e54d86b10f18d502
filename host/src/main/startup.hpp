// What main does once the runtime runs: logging, banner, configuration, and the chosen mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/host_config.hpp"
#include "network/peer/media_feed.hpp"
#include "main/cli.hpp"
#include "platform/platform.hpp"
#include "streaming/sfu_fanout.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host {

// The arguments of the streaming mode, after the command line is merged into the
// configuration.
struct StreamingOptions {
  std::string server;
  std::optional<std::string> password;
  std::optional<std::string> turn_url;
  std::optional<std::string> turn_username;
  std::optional<std::string> turn_credential;
  config::PermissionConfig permissions;
  std::uint32_t target_fps = 30;
  std::uint8_t jpeg_quality = 75;
  bool adaptive_quality = true;
  bool media_enabled = true;
  std::uint32_t max_media_clients = 4;
  network::MediaSettings media;
  // Fan-out through a Janus VideoRoom; off when empty.
  std::optional<streaming::SfuSettings> sfu;
  // The control page on 127.0.0.1.
  bool control_page = true;
  std::uint16_t control_port = 7437;
  bool ask_before_admitting = false;
  std::filesystem::path permissions_file;  // where the page saves access changes
};

// The configured server wins unless --server names another one than the built-in default;
// every other option given on the command line replaces the configured value. Fails when the
// media settings that result are out of range.
vantrel::Result<StreamingOptions> merge_stream_options(const StreamArgs& args, const config::HostConfig& config);

// The platform settings of the configuration.
platform::PlatformOptions platform_options(const config::HostConfig& config);

// Runs everything after parsing and installing the log output (which main keeps installed
// until the runtime's last task has stopped). The error, if any, becomes exit status 1.
vantrel::async::awaitable<vantrel::Status> run_program(Cli cli);

}  // namespace vantrel_host
