/*
 * Writes a turnserver configuration file into the object's own temporary folder and runs
 * turnserver with it. The command prefix, if any, goes first. The constructor then waits for a
 * start-up line in its output. Listening and relaying share one address, and relay ports are
 * limited to 49152–49407. The pid and user-database files stay in the temporary folder. The log
 * goes to standard output, which log() returns.
 */
#include "turn_server.hpp"

#include <stdexcept>

namespace vantrel_test {

TurnServer::TurnServer(TurnServerOptions options) : options_(std::move(options)) {
  const std::string config =
      "listening-ip=" + options_.address + "\n" +
      "relay-ip=" + options_.address + "\n" +
      "listening-port=" + std::to_string(options_.port) + "\n" +
      "realm=" + options_.realm + "\n" +
      "use-auth-secret\n"
      "static-auth-secret=" + options_.secret + "\n" +
      "fingerprint\n"
      "no-tls\n"
      "no-dtls\n"
      "no-cli\n"
      "no-software-attribute\n"
      "min-port=49152\n"
      "max-port=49407\n"
      "pidfile=" + (dir_ / "turnserver.pid").string() + "\n" +
      "userdb=" + (dir_ / "turndb").string() + "\n" +
      "log-file=stdout\n"
      "simple-log\n"
      "verbose\n";
  write_file(dir_ / "turnserver.conf", config);
  std::vector<std::string> argv = options_.command_prefix;
  argv.insert(argv.end(), {"turnserver", "-c", (dir_ / "turnserver.conf").string()});
  process_ = std::make_unique<Process>(argv);
  // "Total General servers" is the line treated as the sign that turnserver has started.
  if (!process_->wait_for_output("Total General servers", std::chrono::seconds(20))) {
    throw std::runtime_error("turnserver did not start: " + process_->stdout_text() + process_->stderr_text());
  }
}

TurnServer::~TurnServer() { process_->stop(std::chrono::seconds(3)); }

std::string TurnServer::url() const { return "turn:" + options_.address + ":" + std::to_string(options_.port); }

std::string TurnServer::log() const { return process_->stdout_text(); }

}  // namespace vantrel_test
