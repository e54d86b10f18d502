// The real vantrel-signaling binary for tests: started on a free loopback port (read from its
// "Listening on" line), killed and restarted on the same port, stopped by process id.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace vantrel_test {

struct SignalingServerOptions {
  std::vector<std::string> args;            // extra arguments, e.g. --tls-cert/--tls-key
  std::map<std::string, std::string> env;   // extra environment (NO_COLOR is always set)
  std::uint16_t port = 0;                   // 0: a free port chosen by the server
  std::string bind = "127.0.0.1";           // --bind
  std::vector<std::string> command_prefix = {};  // e.g. NetworkLab::in(ns, {}): run it in a namespace
  std::string binary = {};                  // another vantrel-signaling than this build's
};

class SignalingServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error if it does not.
  explicit SignalingServer(SignalingServerOptions options = {});
  ~SignalingServer();  // stops it (SIGTERM, then SIGKILL) if it still runs
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

  static std::string binary_path();

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  // "ws://ADDRESS:PORT/ws" ("wss://" with TLS) with the bind address; `host` replaces it.
  std::string ws_url(const std::string& host = {}) const;
  // "http://ADDRESS:PORT/" ("https://" with TLS): the viewer's page.
  std::string http_url() const;

  // SIGKILL, and waits for the process to end.
  void kill();
  // Starts it again on the same port, retrying while the port is still taken.
  void restart();
  // Sends SIGTERM once, without waiting.
  void terminate();
  // SIGTERM (unless terminate() sent it already); waits for the exit and returns its status
  // (nothing if it did not end in time; it is then killed).
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();

  // Standard output of the current run.
  std::string output() const;
  Process& process() { return *process_; }

 private:
  void start(std::uint16_t port);

  SignalingServerOptions options_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  bool terminated_ = false;
};

}  // namespace vantrel_test
