/*
 * Turns the command line and the environment into ServerOptions, and picks the folder the static
 * files come from. parse_server_options ties each option to a field, gives unnamed options their
 * environment variables, and parses. It then enforces that the TURN URL and the TURN secret come
 * together. resolve_web_root takes an explicit folder, or else looks in a list of places in order;
 * every folder it returns has been made canonical.
 */
#include "server_options.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace vantrel_signaling {
namespace {

namespace fs = std::filesystem;

// Errors go into ec rather than being thrown. A path that is missing, is not a directory, or
// cannot be resolved gives nullopt.
std::optional<fs::path> existing_directory(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Gives every option that has no variable of its own one named after it: --tls-cert is
// VANTREL_SIGNALING_TLS_CERT. Lists take comma-separated values. An empty variable counts as
// unset, and the command line wins over the environment.
void read_unset_options_from_environment(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    // Help and version are skipped, and so is an option that already has its own variable (the
    // TURN secret) or has no long name.
    if (option == app.get_help_ptr() || option == app.get_version_ptr()) continue;
    if (!option->get_envname().empty() || option->get_lnames().empty()) continue;
    std::string variable = kEnvironmentPrefix;
    for (const char c : option->get_lnames().front()) {
      // Only the first long name is used, with dashes made underscores and letters upper case. The
      // cast to unsigned char keeps toupper defined for bytes above 127.
      variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    option->envname(variable);
    // Options that take several values (--turn-url, --allowed-origin) read a comma-separated list
    // from their variable.
    if (option->get_items_expected_max() > 1) option->delimiter(',');
  }
}

}  // namespace

std::variant<ServerOptions, int> parse_server_options(int argc, const char* const* argv) {
  ServerOptions options;
  CLI::App app{"Vantrel signaling server - hosts register sessions, remote clients join them",
               kProgramName};
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.add_option("--port", options.port, "TCP port for HTTP and WebSocket (0: any free port)")
      ->type_name("PORT")
      ->capture_default_str();
  app.add_option("--bind", options.bind, "Address to listen on")->type_name("ADDRESS")->capture_default_str();
  auto* cert = app.add_option("--tls-cert", options.tls_cert,
                              "PEM certificate chain: serve https and wss instead of http and ws")
                   ->type_name("FILE");
  auto* key = app.add_option("--tls-key", options.tls_key, "PEM private key of --tls-cert")->type_name("FILE");
  // Each needs the other, so giving only one is a usage error.
  cert->needs(key);
  key->needs(cert);
  auto* root = app.add_option("--web-root", options.web_root,
                              "Directory of static files served over HTTP GET (default: the viewer)")
                   ->type_name("DIR");
  // Giving --web-root and --no-web-root together is a usage error.
  app.add_flag("--no-web-root", options.no_web_root, "Serve no static files")->excludes(root);
  app.add_option("--session-lifetime", options.session_lifetime_secs,
                 "Lifetime in seconds of sessions whose host asks for none")
      ->type_name("SECONDS")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100} * 365 * 24 * 60 * 60))
      ->capture_default_str();
  app.add_option("--turn-url", options.turn_urls,
                 "TURN relay handed to viewers at GET /ice-servers, with short-lived credentials "
                 "(repeatable: the URLs of one relay, e.g. turn:relay.example.net:3478); needs --turn-secret")
      ->type_name("URL")
      ->check([](const std::string& url) -> std::string {
        // An empty string accepts the value, and any other string is the error shown. Each
        // repeated URL is checked on its own.
        if (url.starts_with("turn:") || url.starts_with("turns:")) return {};
        return "a TURN URL starts with turn: or turns:";
      });
  app.add_option("--turn-secret", options.turn_secret,
                 "Shared secret of the TURN relay (coturn's static-auth-secret); viewers get "
                 "short-lived credentials made from it, never the secret. Prefer the environment "
                 "variable: a command line is visible to other users")
      ->type_name("SECRET")
      ->envname(kTurnSecretVariable);
  app.add_option("--turn-credential-lifetime", options.turn_credential_lifetime_secs,
                 "How long in seconds the TURN credentials handed to viewers stay valid")
      ->type_name("SECONDS")
      ->check(CLI::Range(std::uint64_t{60}, std::uint64_t{7} * 24 * 60 * 60))
      ->capture_default_str();
  app.add_option("--allowed-origin", options.allowed_origins,
                 "Origin (scheme://host[:port]) of pages besides this server's own that may fetch "
                 "/ice-servers (repeatable)")
      ->type_name("ORIGIN");
  app.add_option("--max-connections", options.max_connections,
                 "Most TCP connections open at once; the descriptor limit must allow this many and some")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}))
      ->capture_default_str();
  app.add_option("--max-connections-per-address", options.max_connections_per_address,
                 "Most TCP connections open at once from one address (IPv6: one /64)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}))
      ->capture_default_str();
  app.add_option("--join-deadline", options.join_deadline_secs,
                 "Seconds a connection may stay without registering or joining a session")
      ->type_name("SECONDS")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{3600}))
      ->capture_default_str();
  app.add_option("--message-deadline", options.message_deadline_secs,
                 "Seconds a message may take from its first byte to its last before the connection is closed")
      ->type_name("SECONDS")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{3600}))
      ->capture_default_str();
  app.add_flag("-q,--quiet", options.quiet, "Quiet mode - only show warnings and errors");
  app.add_flag("-v,--verbose", options.verbose, "Verbose mode - show debug messages");
  // This must come after every option has been added, or later options get no variable, and before
  // parsing reads them.
  read_unset_options_from_environment(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the error. Its 0 is kept, and every other code
    // becomes 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  // An empty secret, from the command line or the variable, counts as no secret. The pairing
  // checks below therefore treat it as missing.
  if (options.turn_secret && options.turn_secret->empty()) options.turn_secret.reset();
  if (!options.turn_urls.empty() && !options.turn_secret) {
    std::fputs("--turn-url needs --turn-secret (or VANTREL_TURN_SECRET)\nRun with --help for more information.\n",
               stderr);
    return 2;
  }
  if (options.turn_urls.empty() && options.turn_secret) {
    std::fputs("--turn-secret needs --turn-url\nRun with --help for more information.\n", stderr);
    return 2;
  }
  return options;
}

vantrel::Result<std::optional<fs::path>> resolve_web_root(const ServerOptions& options) {
  if (options.no_web_root) return std::optional<fs::path>{};
  if (options.web_root) {
    auto root = existing_directory(*options.web_root);
    if (!root) return vantrel::Error(fmt::format("Web root {} is not a directory", options.web_root->string()));
    return root;
  }
  std::error_code ec;
  // A failed read skips the installed location and goes on to the build tree's folder.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For a program at <prefix>/bin/vantrel-signaling, two parents up is <prefix>.
    if (auto installed = existing_directory(executable.parent_path().parent_path() / "share" / "vantrel" / "viewer")) {
      return installed;
    }
  }
#ifdef VANTREL_VIEWER_SOURCE_DIR
  if (auto source = existing_directory(VANTREL_VIEWER_SOURCE_DIR)) return source;
#endif
  // Finding no folder is not an error: the server then serves no static files.
  return std::optional<fs::path>{};
}

}  // namespace vantrel_signaling
