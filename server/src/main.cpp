// vantrel-signaling: hosts register sessions here, remote clients join them, and the server
// relays the WebRTC negotiation between them. It also serves the browser viewer's files.
#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "server_options.hpp"
#include "signaling_server.hpp"
#include "vantrel/core/log_setup.hpp"
#include "vantrel/core/runtime.hpp"
#include "vantrel/core/utf8.hpp"

namespace {

using namespace vantrel_signaling;

// Builds the log filter from the filter variable, if it is set, and then puts the server's own
// level on top of it.
void install_log_output(const ServerOptions& options) {
  using namespace vantrel::log;
  Filter filter;
  // A value that is not valid UTF-8 is ignored, and the default filter is kept.
  if (const char* env = std::getenv(kFilterVariable); env != nullptr && vantrel::utf8::is_valid(env)) {
    filter = Filter::parse(env);
  }
  // -q and -v decide the server's own level whatever VANTREL_LOG says about it.
  filter.add({"vantrel_signaling", options.quiet ? Level::Warn : options.verbose ? Level::Trace : Level::Info});
  install({std::move(filter), {make_console_sink(console_colour_from_env())}});
}

// Prints the error and each of its causes, indented, to stderr. It returns 1 so that main can
// return it as the exit status.
int fail(const vantrel::Error& error) {
  std::string report = fmt::format("Error: {}\n", error.message());
  if (!error.causes().empty()) {
    report += "\nCaused by:\n";
    for (const auto& cause : error.causes()) report += fmt::format("    {}\n", cause);
  }
  std::fputs(report.c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_server_options(argc, argv);
  // An int means that parsing has already printed help, the version or a usage error, and the
  // process ends with that status.
  if (const int* exit_status = std::get_if<int>(&parsed)) return *exit_status;
  const ServerOptions options = std::get<ServerOptions>(std::move(parsed));
  install_log_output(options);

  std::shared_ptr<boost::asio::ssl::context> tls;
  // The option parser refuses one of the two without the other, so either both are set or neither
  // is.
  if (options.tls_cert && options.tls_key) {
    auto loaded = load_tls_context(*options.tls_cert, *options.tls_key);
    if (!loaded) return fail(loaded.error());
    tls = std::move(*loaded);
  }
  auto web_root = resolve_web_root(options);
  // This fails only for an explicit --web-root that is not a directory. Finding no folder gives an
  // empty optional instead.
  if (!web_root) return fail(web_root.error());

  RegistrySettings settings;
  settings.default_session_lifetime = std::chrono::seconds(options.session_lifetime_secs);
  settings.limits.max_connections = options.max_connections;
  settings.limits.max_connections_per_address = options.max_connections_per_address;
  settings.limits.join_deadline = std::chrono::seconds(options.join_deadline_secs);
  settings.limits.message_deadline = std::chrono::seconds(options.message_deadline_secs);
  SessionRegistry registry(settings);
  // Members not listed here (tally, caps, output budget) take their defaults from the registry's
  // limits, so the registry must be constructed first.
  ServerContext context{registry, *web_root, tls, std::nullopt, {}};
  context.allowed_origins = options.allowed_origins;
  if (!options.turn_urls.empty() && options.turn_secret) {
    context.turn = TurnSettings{options.turn_urls, *options.turn_secret,
                                std::chrono::seconds(options.turn_credential_lifetime_secs)};
  }
  vantrel::Status result;
  {
    // The runtime lives only in this block. Its destruction at the closing brace comes after the
    // registry has let go of its connections.
    vantrel::async::Runtime runtime;
    result = runtime.block_on(run_server(options, context, runtime.executor()));
    runtime.shutdown();
    // Connections left over go while the runtime's io_context still exists.
    registry.clear();
  }
  // Flushing waits until the runtime is gone, so messages logged during shutdown are written
  // before a failure is reported.
  vantrel::log::flush_all();
  if (!result) return fail(result.error());
  return 0;
}
