// A real TURN relay for tests: coturn's turnserver (Debian `coturn`), started with a
// configuration file of its own in a temporary folder, optionally inside a network namespace,
// checking TURN REST credentials made from a shared secret (use-auth-secret). Stopped by
// process id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace vantrel_test {

struct TurnServerOptions {
  std::string address = "127.0.0.1";  // listening and relay address
  std::uint16_t port = 3478;
  std::string secret;                 // static-auth-secret
  std::string realm = "vantrel.test";
  std::vector<std::string> command_prefix;  // e.g. NetworkLab::in(ns, {})
};

class TurnServer {
 public:
  // Starts turnserver and waits until it serves; throws std::runtime_error if it does not.
  explicit TurnServer(TurnServerOptions options);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // "turn:ADDRESS:PORT"
  std::string url() const;
  std::string log() const;

 private:
  TurnServerOptions options_;
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace vantrel_test
