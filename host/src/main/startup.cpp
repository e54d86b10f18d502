/*
 * Turns the loaded configuration and the parsed command line into the host's running mode.
 * run_program loads the configuration, builds the native platform from its command-key setting,
 * and runs demo mode when the command is Demo or absent. Otherwise it merges the stream arguments
 * over the configuration, sets the permissions file path, checks the TURN settings and hands the
 * result to streaming mode. merge_stream_options fails early on out-of-range media settings or an
 * unreadable SFU admin key file.
 */
#include "main/startup.hpp"

#include "config/secret_file.hpp"
#include "control/permission_file.hpp"
#include "main/demo_mode.hpp"
#include "main/session_driver.hpp"
#include "platform/platform.hpp"
#include "vantrel/core/log.hpp"
#include "vantrel/core/utf8.hpp"

namespace vantrel_host {
namespace {
const vantrel::log::Logger kLog{"vantrel_host"};
}

platform::PlatformOptions platform_options(const config::HostConfig& config) {
  platform::PlatformOptions options;
  // Compared in lower case, so "Super", "SUPER" and "super" all select the Super key.
  const std::string key = vantrel::utf8::to_lower(config.command_key);
  if (key == "super") {
    options.command_key = platform::CommandKey::Super;
    kLog.warn("command_key = \"super\": remote Command shortcuts are Super combinations, which belong to the desktop "
              "and are never posted");
  } else if (key != "control") {
    kLog.warn("Unknown command_key {}, using \"control\"", vantrel::log::debug_quoted(config.command_key));
  }
  return options;
}

vantrel::Result<StreamingOptions> merge_stream_options(const StreamArgs& args, const config::HostConfig& config) {
  // A copy, so the command-line overrides are checked by the same validation the configured values
  // get while `config` stays untouched.
  config::HostConfig media = config;
  if (args.no_media) media.media_mode = false;
  if (args.max_video_kbps) media.max_video_kbps = *args.max_video_kbps;
  if (args.audio_kbps) media.audio_kbps = *args.audio_kbps;
  if (args.video_codec) media.video_codec = *args.video_codec;
  if (args.max_media_clients) media.max_media_clients = *args.max_media_clients;
  // Returns before any option is built, so a bad override such as an out-of-range --max-video-kbps
  // stops start-up.
  if (auto valid = config::validate_media_settings(media); !valid) return valid.error();

  StreamingOptions options;
  options.media_enabled = media.media_mode;
  options.max_media_clients = media.max_media_clients;
  options.media.max_video_kbps = media.max_video_kbps;
  options.media.audio_kbps = media.audio_kbps;
  // Matched case-insensitively; anything but vp9 or h264 falls back to VP8 without a warning, e.g.
  // "H264" gives H264 and "av1" gives Vp8.
  const std::string codec = vantrel::utf8::to_lower(media.video_codec);
  options.media.preferred_codec = codec == "vp9"    ? network::VideoCodec::Vp9
                                  : codec == "h264" ? network::VideoCodec::H264
                                                    : network::VideoCodec::Vp8;
  // args.server always holds a value, so it overrides only when it differs from the built-in
  // default; passing the default URL explicitly still yields the configured server.
  options.server = args.server == config::kDefaultServerUrl ? config.server : args.server;
  options.password = args.password ? args.password : config.password;
  options.turn_url = args.turn_url ? args.turn_url : config.turn_url;
  options.turn_username = args.turn_username ? args.turn_username : config.turn_username;
  options.turn_credential = args.turn_credential ? args.turn_credential : config.turn_credential;
  options.permissions = config.permissions;
  options.target_fps = config.target_fps;
  options.jpeg_quality = config.jpeg_quality;
  options.adaptive_quality = config.adaptive_quality;
  // On only when the configuration enables it and --no-control-page was not given.
  options.control_page = config.control_page && !args.no_control_page;
  options.control_port = args.control_port.value_or(config.control_port);
  options.ask_before_admitting = config.ask_before_admitting;
  // A command-line URL beats the configured one; an empty URL, like no URL at all, leaves fan-out
  // off.
  if (auto url = args.sfu_url ? args.sfu_url : config.sfu_url; url && !url->empty()) {
    streaming::SfuSettings sfu;
    sfu.url = *url;
    // An inline key wins over a key file; with neither, admin_key keeps its default.
    if (config.sfu_admin_key) {
      sfu.admin_key = *config.sfu_admin_key;
    } else if (config.sfu_admin_key_file) {
      auto key = config::read_secret_file(*config.sfu_admin_key_file);
      if (!key) return key.error().context("Cannot read the SFU admin key");
      sfu.admin_key = std::move(*key);
    }
    if (config.sfu_room_file) sfu.room_file = *config.sfu_room_file;
    options.sfu = std::move(sfu);
  }
  return options;
}

vantrel::async::awaitable<vantrel::Status> run_program(Cli cli) {
  kLog.info("Vantrel Host Agent v{} starting", kVersion);

  const config::HostConfig config = config::load_config();
  platform::Platform platform = platform::native_platform(platform_options(config));

  // No command at all runs demo mode, the same as naming it.
  if (cli.command.value_or(Command::Demo) == Command::Demo) {
    co_return run_demo_mode(platform);
  }
  auto merged = merge_stream_options(cli.stream, config);
  if (!merged) co_return merged.error();
  StreamingOptions options = std::move(*merged);
  // Made absolute so the saved location does not depend on the working directory at the time the
  // page writes to it.
  options.permissions_file = std::filesystem::absolute(control::save_target(config::config_candidates()));
  // Checked after the merge, so URL, username and credential from either source are judged
  // together.
  if (auto valid = validate_turn_config(options.turn_url, options.turn_username, options.turn_credential);
      !valid) {
    co_return valid;
  }
  co_return co_await run_streaming_mode(std::move(options), platform);
}

}  // namespace vantrel_host
