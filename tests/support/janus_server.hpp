// A real Janus (Debian's `janus`) for tests: a private configuration written by
// scripts/janus.sh (VideoRoom plugin and the WebSocket transport only, bound to loopback on a
// free port, room creation locked by an admin key), started in the foreground, stopped by
// process id. Run the test in its own network namespace (scripts/test.sh does): Janus gathers
// no candidates on loopback, so in a namespace other than the machine's the fixture adds a veth
// pair of its own (named and addressed after the process, 10.200-249.x.1/24) for it and removes
// it again; in the machine's namespace it changes no interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "process.hpp"

namespace vantrel_test {

struct JanusServerOptions {
  std::string admin_key = "vantrel-test-admin-key";
  std::uint16_t port = 0;  // 0: a free loopback port
};

class JanusServer {
 public:
  // Writes the configuration, starts Janus and waits until its WebSocket API listens; throws
  // std::runtime_error if it does not.
  explicit JanusServer(JanusServerOptions options = {});
  ~JanusServer();
  JanusServer(const JanusServer&) = delete;
  JanusServer& operator=(const JanusServer&) = delete;

  // "ws://127.0.0.1:PORT/"
  std::string ws_url() const;
  std::uint16_t port() const { return port_; }
  const std::string& admin_key() const { return options_.admin_key; }
  // The file holding the admin key (mode 0600), for VANTREL_SFU_ADMIN_KEY_FILE.
  std::string admin_key_file() const { return (dir_ / "admin-key").string(); }

  // SIGKILL and wait; restart() starts it again on the same port with the same configuration.
  void kill();
  void restart();
  bool running();
  std::string log() const;

 private:
  void start();

  JanusServerOptions options_;
  std::string interface_;  // the veth added for Janus, if any
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
std::uint16_t free_loopback_port();

}  // namespace vantrel_test
