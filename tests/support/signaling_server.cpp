/*
 * Starts the signaling server as a child process and reads its standard output until a "Listening
 * on" line gives the scheme and the port it really uses. The constructor and restart() both go
 * through start(). restart() passes the port the last run reported, so a server first started on
 * port 0 comes back on the same port. terminate(), stop() and kill() signal only the current
 * process. terminated_ keeps SIGTERM to one per run, and start() clears it.
 */
#include "signaling_server.hpp"

#include <signal.h>

#include <regex>
#include <stdexcept>
#include <thread>

namespace vantrel_test {

std::string SignalingServer::binary_path() { return VANTREL_BINARY_DIR "/server/vantrel-signaling"; }

SignalingServer::SignalingServer(SignalingServerOptions options) : options_(std::move(options)) {
  start(options_.port);
}

SignalingServer::~SignalingServer() {
  // The destructor allows only 5 seconds for the exit, instead of stop()'s default of 10.
  if (process_) stop(std::chrono::seconds(5));
}

std::string SignalingServer::ws_url(const std::string& host) const {
  // The port is port_, the one parsed from the server's output, not options_.port. With options
  // port 0, the URL holds the port the server picked.
  return (tls_ ? "wss://" : "ws://") + (host.empty() ? options_.bind : host) + ":" + std::to_string(port_) + "/ws";
}

std::string SignalingServer::http_url() const {
  return (tls_ ? "https://" : "http://") + options_.bind + ":" + std::to_string(port_) + "/";
}

void SignalingServer::start(std::uint16_t port) {
  static const std::regex kListening(R"(Listening on (wss?)://(\S+):(\d+)/ws)");
  std::string last_error;
  // A restart may find the port still held for a moment: try again a few times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<std::string> argv = options_.command_prefix;
    // The prefix comes first, so the server runs as an argument of the prefix command. An empty
    // options_.binary means this build's own binary.
    argv.insert(argv.end(), {options_.binary.empty() ? binary_path() : options_.binary, "--port", std::to_string(port), "--bind", options_.bind});
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    ProcessOptions process_options;
    process_options.set_env = options_.env;
    // This is set after the caller's environment is copied, so it overrides any NO_COLOR value the
    // caller gave.
    process_options.set_env["NO_COLOR"] = "1";
    process_ = std::make_unique<Process>(argv, process_options);
    terminated_ = false;

    std::smatch match;
    // The condition also holds once the process has exited, so a crashed server ends the wait
    // early instead of after 20 seconds.
    const bool listening = eventually(
        [&] {
          const std::string out = process_->stdout_text();
          return std::regex_search(out, match, kListening) || !process_->running();
        },
        std::chrono::seconds(20));
    const std::string out = process_->stdout_text();
    // The search runs again because `listening` may be true only because the process died.
    if (listening && std::regex_search(out, match, kListening)) {
      tls_ = match[1] == "wss";
      port_ = static_cast<std::uint16_t>(std::stoi(match[3]));
      return;
    }
    // Only the output of the last failed attempt reaches the exception.
    last_error = process_->stderr_text() + out;
    process_->stop(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("vantrel-signaling did not start: " + last_error);
}

void SignalingServer::kill() {
  if (!process_ || !process_->running()) return;
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(10));
}

void SignalingServer::restart() {
  kill();
  start(port_);
}

void SignalingServer::terminate() {
  if (!process_ || terminated_) return;
  process_->signal(SIGTERM);
  terminated_ = true;
}

std::optional<int> SignalingServer::stop(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  terminate();
  auto status = process_->wait(timeout);
  if (!status) process_->stop(std::chrono::milliseconds(100));
  return status;
}

bool SignalingServer::running() { return process_ && process_->running(); }

std::string SignalingServer::output() const { return process_ ? process_->stdout_text() : std::string(); }

}  // namespace vantrel_test
