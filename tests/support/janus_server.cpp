#include "janus_server.hpp"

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

// The veth pair that gives Janus an address in a namespace that has only loopback.
constexpr const char* kInterface = "vjanus0";

bool only_loopback() {
  // /sys/class/net shows the namespace sysfs was mounted in; `ip` asks the current one.
  const auto links = run({"ip", "-o", "link", "show"});
  if (links.status != 0) return false;
  std::size_t count = 0;
  bool loopback = false;
  std::istringstream lines(links.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++count;
    loopback = loopback || line.find(": lo:") != std::string::npos;
  }
  return loopback && count == 1;
}

}  // namespace

JanusServer::JanusServer(JanusServerOptions options) : options_(std::move(options)) {
  if (only_loopback()) {
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", kInterface, "type", "veth", "peer", "name", "vjanus1"},
             {"ip", "addr", "add", "10.213.0.1/24", "dev", kInterface},
             {"ip", "link", "set", kInterface, "up"},
             {"ip", "link", "set", "vjanus1", "up"}}) {
      const auto done = run(command);
      if (done.status != 0) throw std::runtime_error("cannot give Janus an interface: " + done.err);
      added_interface_ = true;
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
  if (added_interface_) run({"ip", "link", "del", kInterface});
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
