/*
 * Builds two network namespaces joined through a separate forwarder process and controls that
 * process over a Unix seqpacket socket. The constructor validates both directions, names the
 * namespaces, creates them, starts the forwarder and waits for "ready". It then connects the
 * control socket and gives each namespace's device a point-to-point address. set() and stats()
 * each send one text request and read one reply through request(). The destructor and every failed
 * construction close the control socket first, then stop the forwarder and delete only the
 * namespaces recorded in made_.
 */
#include "emulated_link.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "namespaces.hpp"

namespace vantrel_test {
namespace {

using namespace std::chrono_literals;

// Each process may hold several links at once: every one gets a number of its own.
std::atomic<int> next_link{0};

// Deep enough that the kernel never drops in front of the forwarder, which reads eagerly: the
// only queue that fills is the emulated one.
constexpr const char* kDeviceQueue = "10000";

// SOCK_SEQPACKET keeps message boundaries, so each request is one datagram and each recv in
// request() reads exactly one whole reply.
int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL inside sun_path, so a length equal to the array
  // size is also refused.
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("control socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const std::string error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot reach the link forwarder at " + path + ": " + error);
  }
  // With this receive timeout, a forwarder that never answers makes recv fail after 5 seconds
  // instead of blocking the test forever.
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

}  // namespace

std::string EmulatedLink::forwarder_path() { return VANTREL_BINARY_DIR "/tests/tools/vantrel-link-emulator"; }

// The checks run in order and the first failure is returned as the reason; nullopt means every
// prerequisite is present.
std::optional<std::string> EmulatedLink::unavailable_reason() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
  if (run({"sh", "-c", "command -v ip"}).status != 0) return "ip (iproute2) is not installed";
  if (!std::filesystem::exists(forwarder_path())) return forwarder_path() + " is not built";
  return std::nullopt;
}

EmulatedLink::EmulatedLink(EmulatedLinkOptions options) : options_(options) {
  // Refuse options out of range before anything is made.
  validate(options_.to_client);
  validate(options_.to_host);
  // Orphans are removed before the new names are chosen. The counter makes the names of links in
  // one process unique, so two links never collide.
  namespaces::remove_orphans();
  const std::string base = namespaces::owned_prefix() + "emu" + std::to_string(next_link++);
  host_ns_ = base + "-host";
  client_ns_ = base + "-client";
  try {
    // made_ records each namespace as it is created, so the cleanup below removes exactly what
    // this constructor made even if the second add fails.
    namespaces::add(host_ns_, made_);
    namespaces::add(client_ns_, made_);
    const std::string control = (control_dir_ / "control").string();
    std::vector<std::string> argv = {forwarder_path(), "--host-ns", host_ns_, "--client-ns", client_ns_,
                                     "--control", control, "--device", kDevice,
                                     "--seed", std::to_string(options_.seed),
                                     "--to-client", to_text(options_.to_client), "--to-host", to_text(options_.to_host)};
    if (!options_.realtime) argv.push_back("--no-realtime");
    forwarder_ = std::make_unique<Process>(argv);
    if (!forwarder_->wait_for_output("ready", 10s)) {
      throw std::runtime_error("the link forwarder did not start: " + forwarder_->stderr_text());
    }
    // realtime_ comes only from the forwarder's own report on stdout, not from the options:
    // realtime may be requested and not granted.
    realtime_ = forwarder_->stdout_text().find("realtime=yes") != std::string::npos;
    control_ = connect_to(control);
    for (const auto& [ns, self, peer] : {std::tuple{host_ns_, kHostAddress, kClientAddress},
                                         std::tuple{client_ns_, kClientAddress, kHostAddress}}) {
      namespaces::must({"ip", "-n", ns, "addr", "add", std::string(self) + "/32", "peer", std::string(peer) + "/32",
                        "dev", kDevice});
      namespaces::must({"ip", "-n", ns, "link", "set", kDevice, "txqueuelen", kDeviceQueue, "up"});
    }
  } catch (...) {
    // Any failure after a partial setup stops a forwarder that may already be running and removes
    // the namespaces made so far before the exception is rethrown.
    stop_forwarder();
    namespaces::remove_all(made_);
    throw;
  }
}

EmulatedLink::~EmulatedLink() {
  stop_forwarder();
  namespaces::remove_all(made_);
}

void EmulatedLink::stop_forwarder() noexcept {
  if (control_ >= 0) {
    ::close(control_);  // the forwarder ends when its controller goes
    control_ = -1;
  }
  if (forwarder_) {
    // Exceptions are swallowed because this function is noexcept and is called from the destructor
    // and from the constructor's cleanup.
    try {
      forwarder_->stop(2s);
    } catch (...) {
    }
    forwarder_.reset();
  }
}

std::string EmulatedLink::request(const std::string& text) const {
  // MSG_NOSIGNAL turns a write to a forwarder that has exited into an error return instead of a
  // SIGPIPE that would kill the test process.
  if (::send(control_, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    throw std::runtime_error(std::string("the link forwarder is gone: ") + std::strerror(errno));
  }
  char reply[4096];
  const ssize_t n = ::recv(control_, reply, sizeof(reply), 0);
  // n is 0 when the forwarder has closed the connection and negative on the 5-second timeout; both
  // cases throw.
  if (n <= 0) throw std::runtime_error("the link forwarder did not answer " + text);
  return std::string(reply, static_cast<std::size_t>(n));
}

void EmulatedLink::set(const EmulatedLinkOptions& options) {
  for (const auto& [name, path] : {std::pair{"to_client", &options.to_client}, std::pair{"to_host", &options.to_host}}) {
    // to_client is sent first. If to_host is then refused, the forwarder has already taken the new
    // to_client path.
    const std::string reply = request(std::string("set ") + name + " " + to_text(*path));
    if (reply != "ok") throw std::runtime_error("the link forwarder refused the " + std::string(name) + " path: " + reply);
  }
  // options_ changes only after both replies are "ok", so a refusal leaves options_ holding the
  // old settings.
  options_.to_client = options.to_client;
  options_.to_host = options.to_host;
}

LinkStats EmulatedLink::stats() const {
  LinkStats stats;
  std::istringstream lines(request("stats"));
  // Each reply line is "name figures". Lines with other names are ignored, and a line without a
  // space gives empty figures to the parser.
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space), figures = space == std::string::npos ? "" : line.substr(space + 1);
    if (name == "to_client") stats.to_client = parse_path_stats(figures);
    else if (name == "to_host") stats.to_host = parse_path_stats(figures);
  }
  return stats;
}

std::vector<std::string> EmulatedLink::in_host(std::vector<std::string> argv) const {
  return namespaces::in(host_ns_, std::move(argv));
}

std::vector<std::string> EmulatedLink::in_client(std::vector<std::string> argv) const {
  return namespaces::in(client_ns_, std::move(argv));
}

int EmulatedLink::host_socket(int domain, int type, int protocol) const {
  return namespaces::socket_in(host_ns_, domain, type, protocol);
}

int EmulatedLink::client_socket(int domain, int type, int protocol) const {
  return namespaces::socket_in(client_ns_, domain, type, protocol);
}

}  // namespace vantrel_test
