// The real vantrel-host binary in streaming mode, for end-to-end tests: started in a working
// directory of its own (with the given vantrel-host.toml), pointed at a signaling server, a
// display and a sound server, and stopped by process id.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace vantrel_test {

struct HostAgentOptions {
  std::string server_url;                   // --server
  std::string config_toml;                  // written to vantrel-host.toml in the working directory
  std::map<std::string, std::string> env;   // DISPLAY, PULSE_SERVER, ...
  std::vector<std::string> args = {"-v"};   // global options, before "stream"
  std::vector<std::string> stream_args = {};  // after "stream"
  bool wait_until_ready = true;             // wait for "Session ... ready"
  std::vector<std::string> command_prefix = {};  // e.g. NetworkLab::in(ns, {}): run it in a namespace
  std::string binary = {};                  // another vantrel-host than this build's
};

class HostAgent {
 public:
  explicit HostAgent(HostAgentOptions options);
  ~HostAgent();
  HostAgent(const HostAgent&) = delete;
  HostAgent& operator=(const HostAgent&) = delete;

  static std::string binary_path();

  // The session id of the first registration (waits for it).
  std::string session_id(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Log output so far (NO_COLOR).
  std::string log() const { return process_->stdout_text(); }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return process_->wait_for_output(text, timeout);
  }
  std::size_t count_in_log(const std::string& text) const { return process_->count_in_stdout(text); }
  Process& process() { return *process_; }
  const TempDir& directory() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace vantrel_test
