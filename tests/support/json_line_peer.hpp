// A Python test peer from tests/peers/ driven over a Unix socket with one JSON object per line:
// the script gets the socket path (and any extra arguments), prints "READY" once it listens,
// and answers every request with one object carrying "ok".
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.hpp"

namespace vantrel_test {

class JsonLinePeer {
 public:
  // Starts tests/peers/<script> and connects to it; throws std::runtime_error when it does not
  // come up. `command_prefix` (e.g. NetworkLab::in(ns, {})) runs it in a network namespace.
  JsonLinePeer(const std::string& script, std::vector<std::string> extra_args = {},
               ProcessOptions options = {}, std::vector<std::string> command_prefix = {});
  ~JsonLinePeer();
  JsonLinePeer(const JsonLinePeer&) = delete;
  JsonLinePeer& operator=(const JsonLinePeer&) = delete;

  // Sends one request and returns the reply; throws on a timeout, a lost peer or {"ok": false}.
  nlohmann::json request(const nlohmann::json& command,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The same, returning a reply whose "ok" is false instead of throwing.
  nlohmann::json try_request(const nlohmann::json& command,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  Process& process() { return *process_; }
  const TempDir& directory() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  int socket_ = -1;
  std::string buffer_;
};

}  // namespace vantrel_test
