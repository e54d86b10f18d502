#include "janus_server.hpp"

#include <filesystem>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantrel_test {

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

// Whether this process runs in a network namespace of its own (a test's, as scripts/test.sh
// makes), rather than the machine's: only there may the fixture add an interface.
bool in_private_network_namespace() {
  std::error_code error;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/net", error);
  if (error) return false;
  const auto machine = std::filesystem::read_symlink("/proc/1/ns/net", error);
  if (!error) return own != machine;
  // Where the first process's namespace cannot be read (in a container), a namespace without a
  // default route is taken for a test's: the machine's has one.
  const auto routes = run({"ip", "route", "show", "default"});
  return routes.status == 0 && routes.out.find("default") == std::string::npos;
}

}  // namespace

JanusServer::JanusServer(JanusServerOptions options) : options_(std::move(options)) {
  if (in_private_network_namespace()) {
    // A pair of its own, named and numbered after this process: tests that run side by side in
    // one namespace (with their own interfaces coming and going) never share or remove another's.
    const auto pid = static_cast<unsigned>(::getpid());
    interface_ = "vjn" + std::to_string(pid % 1000000);
    const std::string peer = "vjp" + std::to_string(pid % 1000000);
    const std::string address =
        "10." + std::to_string(200 + pid % 50) + "." + std::to_string(pid / 50 % 250) + ".1/24";
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", interface_, "type", "veth", "peer", "name", peer},
             {"ip", "addr", "add", address, "dev", interface_},
             {"ip", "link", "set", interface_, "up"},
             {"ip", "link", "set", peer, "up"}}) {
      const auto done = run(command);
      if (done.status != 0) throw std::runtime_error("cannot give Janus an interface: " + done.err);
    }
  }
  port_ = options_.port != 0 ? options_.port : free_loopback_port();
  write_file(dir_ / "admin-key", options_.admin_key + "\n");
  ::chmod(admin_key_file().c_str(), 0600);
  ProcessOptions config_options;
  config_options.set_env["VANTREL_SFU_ADMIN_KEY_FILE"] = admin_key_file();
  config_options.unset_env = {"VANTREL_SFU_ADMIN_KEY"};
  const auto written = run({std::string(VANTREL_SOURCE_DIR) + "/scripts/janus.sh", "config",
                            (dir_ / "conf").string(), std::to_string(port_)},
                           config_options);
  if (written.status != 0) throw std::runtime_error("scripts/janus.sh config failed: " + written.err);
  start();
}

JanusServer::~JanusServer() {
  if (process_) process_->stop(std::chrono::seconds(5));
  if (!interface_.empty()) run({"ip", "link", "del", interface_});
}

void JanusServer::start() {
  const std::string conf = (dir_ / "conf").string();
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"janus", "-C", conf + "/janus.jcfg", "-F", conf});
  if (!process_->wait_for_output("WebSockets thread started", std::chrono::seconds(30))) {
    throw std::runtime_error("janus did not start: " + process_->stdout_text() + process_->stderr_text());
  }
}

std::string JanusServer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

void JanusServer::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(10));
}

void JanusServer::restart() {
  kill();
  // The port is free again once the old process is gone; a bind failure shows as no start line.
  for (int attempt = 0;; ++attempt) {
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      if (attempt >= 5) throw;
      process_->stop(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

bool JanusServer::running() { return process_ && process_->running(); }

std::string JanusServer::log() const { return process_ ? process_->stdout_text() : std::string(); }

}  // namespace vantrel_test
