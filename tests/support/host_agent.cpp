/*
 * Starts the vantrel-host binary in streaming mode inside its own temporary directory and waits
 * for it to report readiness. The command line is the prefix, the binary, the global args, then
 * "stream --server URL" and the stream args. The environment places HOME and XDG_CONFIG_HOME in
 * the temporary directory, points STUN at loopback unless the caller sets it, and removes the
 * host's VANTREL_* settings inherited from the caller.
 */
#include "host_agent.hpp"

#include <regex>
#include <stdexcept>

namespace vantrel_test {

std::string HostAgent::binary_path() { return std::string(VANTREL_BINARY_DIR) + "/host/src/main/vantrel-host"; }

HostAgent::HostAgent(HostAgentOptions options) {
  // An empty config_toml writes no file at all, so the host then runs without a vantrel-host.toml
  // in its working directory.
  if (!options.config_toml.empty()) write_file(dir_ / "vantrel-host.toml", options.config_toml);
  std::vector<std::string> argv = options.command_prefix;
  argv.push_back(options.binary.empty() ? binary_path() : options.binary);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  argv.push_back("stream");
  argv.push_back("--server");
  argv.push_back(options.server_url);
  argv.insert(argv.end(), options.stream_args.begin(), options.stream_args.end());

  ProcessOptions process_options;
  process_options.working_directory = dir_.path();
  process_options.set_env = options.env;
  process_options.set_env["NO_COLOR"] = "1";
  // HOME and XDG_CONFIG_HOME point into the temporary directory, so the host reads and writes no
  // configuration in the invoking user's home.
  process_options.set_env["HOME"] = dir_.path().string();
  process_options.set_env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
  // No test may reach a public STUN server.
  if (!process_options.set_env.contains("VANTREL_STUN_URLS")) {
    process_options.set_env["VANTREL_STUN_URLS"] = "stun:127.0.0.1:9";
  }
  // These variables are removed so values from the environment running the tests cannot change the
  // server, password, logging or TURN relay the host uses.
  process_options.unset_env = {"VANTREL_LOG", "VANTREL_SERVER", "VANTREL_PASSWORD", "VANTREL_TURN_URL",
                               "VANTREL_TURN_USERNAME", "VANTREL_TURN_CREDENTIAL"};
  process_ = std::make_unique<Process>(argv, process_options);
  // With wait_until_ready false the constructor returns at once, and callers wait on the log
  // themselves. On timeout, both stdout and stderr go into the error.
  if (options.wait_until_ready && !process_->wait_for_output("ready. Waiting for remote clients", std::chrono::seconds(60))) {
    throw std::runtime_error("vantrel-host did not get ready:\n" + process_->stdout_text() + process_->stderr_text());
  }
}

HostAgent::~HostAgent() { process_->stop(std::chrono::seconds(10)); }

std::string HostAgent::session_id(std::chrono::milliseconds timeout) {
  // The id is 36 characters of lowercase hex and dashes. The static regex is compiled once and
  // shared by every call.
  static const std::regex pattern("Session created: ([0-9a-f-]{36})");
  std::string id;
  const bool found = eventually(
      [&] {
        const std::string text = log();
        std::smatch match;
        // regex_search returns the earliest match, so the id is always that of the first "Session
        // created" line, even after later registrations.
        if (!std::regex_search(text, match, pattern)) return false;
        id = match[1];
        return true;
      },
      timeout);
  if (!found) throw std::runtime_error("no session id in the host's log:\n" + log());
  return id;
}

}  // namespace vantrel_test
