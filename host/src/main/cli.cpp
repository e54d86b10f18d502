/*
 * Builds the command line with CLI11: global logging options, a stream subcommand whose options
 * fill Cli::stream, and a demo subcommand. After parsing, the subcommand that was given is mapped
 * to Cli::command. Help, version and parse errors end in an exit status instead of a Cli.
 * own_level_directive and validate_turn_config then work on the parsed values.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include "config/host_config.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {
const vantrel::log::Logger kLog{"vantrel_host"};
}

std::variant<Cli, int> parse_cli(int argc, const char* const* argv) {
  Cli cli;
  CLI::App app{"Vantrel Host Agent - captures and streams DAW windows to remote clients",
               kProgramName};
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Global options are also accepted after the subcommand.
  app.fallthrough();

  app.add_option("--log-dir", cli.log_dir, "Directory for log files (enables file logging)")
      ->type_name("LOG_DIR");
  app.add_option("--log-prefix", cli.log_prefix, "Log file prefix (default: \"vantrel-host\")")
      ->type_name("LOG_PREFIX");
  app.add_flag("-q,--quiet", cli.quiet, "Quiet mode - only show warnings and errors");
  app.add_flag("-v,--verbose", cli.verbose, "Verbose mode - show debug messages");

  CLI::App* stream = app.add_subcommand("stream", "Start streaming mode and connect to signaling server");
  // The default URL is stored before the option is added, so capture_default_str can show it in
  // the help text. It stays in place when -s is not given.
  cli.stream.server = std::string(config::kDefaultServerUrl);
  stream->add_option("-s,--server", cli.stream.server, "Signaling server WebSocket URL")
      ->type_name("SERVER")
      ->capture_default_str();
  stream->add_option("-p,--password", cli.stream.password,
                     "Session password (protects the session from unauthorized access)")
      ->type_name("PASSWORD");
  stream->add_option("--turn-url", cli.stream.turn_url,
                     "TURN server URL (e.g., turn:turn.example.com:3478)")
      ->type_name("TURN_URL");
  stream->add_option("--turn-username", cli.stream.turn_username, "TURN server username")
      ->type_name("TURN_USERNAME");
  stream->add_option("--turn-credential", cli.stream.turn_credential, "TURN server credential")
      ->type_name("TURN_CREDENTIAL");
  stream->add_flag("--no-media", cli.stream.no_media,
                   "Refuse media mode: every client gets JPEG frames and raw audio on its data channel");
  stream->add_option("--max-video-kbps", cli.stream.max_video_kbps,
                     "Media mode: the most a window's video track may use per client, in kbit/s (default 4000)")
      ->type_name("KBPS");
  stream->add_option("--audio-kbps", cli.stream.audio_kbps, "Media mode: the Opus bitrate in kbit/s (default 160)")
      ->type_name("KBPS");
  stream->add_option("--video-codec", cli.stream.video_codec,
                     "Media mode: the preferred video codec, vp8, vp9 or h264 (default vp8)")
      ->type_name("CODEC");
  stream->add_option("--max-media-clients", cli.stream.max_media_clients,
                     "Media mode: how many clients may use it at once; others stay on JPEG (default 4)")
      ->type_name("N");
  stream->add_option("--sfu-url", cli.stream.sfu_url,
                     "Publish media once to this Janus VideoRoom (WebSocket API, e.g. ws://127.0.0.1:8188/); "
                     "its admin key comes from VANTREL_SFU_ADMIN_KEY or VANTREL_SFU_ADMIN_KEY_FILE")
      ->type_name("SFU_URL");

  stream->add_flag("--no-control-page", cli.stream.no_control_page,
                   "Do not serve the control page (on 127.0.0.1) from which the host's user steers the session");
  stream->add_option("--control-port", cli.stream.control_port,
                     "Port of the control page on 127.0.0.1 (default 7437; 0: any free port)")
      ->type_name("PORT");

  CLI::App* demo = app.add_subcommand("demo", "Demo mode - enumerate and capture windows (default)");
  // Zero or one subcommand is accepted. With none, command stays empty, which callers read as
  // Demo.
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error text and returns CLI11's status, which is 0 for
    // help and version. Every nonzero status becomes 2, the usage error status.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (stream->parsed()) {
    cli.command = Command::Stream;
  } else if (demo->parsed()) {
    cli.command = Command::Demo;
  }
  return cli;
}

// -q is checked first, so passing both -q and -v gives "vantrel_host=warn".
std::string own_level_directive(const Cli& cli) {
  if (cli.quiet) return "vantrel_host=warn";
  if (cli.verbose) return "vantrel_host=trace";
  return "vantrel_host=info";
}

vantrel::Status validate_turn_config(const std::optional<std::string>& url,
                                     const std::optional<std::string>& username,
                                     const std::optional<std::string>& credential) {
  // The three settings go together. A URL needs both the username and the credential, and a
  // username or credential without a URL is an error. For example, --turn-url with only
  // --turn-username fails on the missing credential. Giving none of the three passes without
  // logging anything.
  if (url) {
    if (!username) {
      return vantrel::Error("TURN configuration incomplete: --turn-username is required when using TURN");
    }
    if (!credential) {
      return vantrel::Error("TURN configuration incomplete: --turn-credential is required when using TURN");
    }
    kLog.info("TURN server configured: {}", *url);
    return {};
  }
  if (username || credential) {
    return vantrel::Error("TURN configuration incomplete: --turn-url is required when using TURN");
  }
  return {};
}

}  // namespace vantrel_host
