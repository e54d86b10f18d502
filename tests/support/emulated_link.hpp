// A link between two network namespaces with the round trip, jitter, loss, rate and queue of a
// real path between collaborators, for tests and benchmarks (this kernel has no netem). Each
// namespace holds a TUN device "wan0"; the forwarder tests/tools/link_emulator.cpp (a process of
// its own, at real-time priority where the system grants it) carries the IP packets between the
// two through one LinkPath per direction (link_path.hpp: drop-tail queue -> rate -> random loss
// -> one-way delay +- jitter), timed to the microsecond.
//
//   host side   198.18.2.1  --[ to_client: rate, queue, loss, delay +- jitter ]-->  198.18.2.2  client side
//                           <--[ to_host:   the same, set on its own            ]--
//
// The addresses are a /24 of their own, so a ShapedLink (198.18.1.0/24) can exist beside one.
//
//   EmulatedLink link(EmulatedLinkOptions::symmetric({.megabits_per_second = 8, .delay = 20ms,
//                                                     .loss_percent = 1}));
//   vantrel_test::Process server(link.in_host({"server", "--bind", EmulatedLink::kHostAddress}));
//   vantrel_test::Process client(link.in_client({"client", EmulatedLink::kHostAddress}));
//   ...
//   link.set(EmulatedLinkOptions::symmetric({.loss_percent = 100}));   // the path breaks
//   link.set(EmulatedLinkOptions::symmetric({.megabits_per_second = 8, .delay = 20ms}));  // and is back
//   const auto stats = link.stats();  // per direction: arrived, delivered, queue_dropped, lost
//
// Programs run inside with `in_host(argv)` / `in_client(argv)`; `host_socket()` /
// `client_socket()` open a socket inside without a program. Unix sockets (an X display, a
// PulseAudio server, a test peer's control socket) reach across namespaces. The destructor stops
// the forwarder by process id and deletes both namespaces; a new link first deletes the
// namespaces of test processes no longer running (their forwarders end with them: the control
// connection closes, the devices go). Needs root, iproute2 and /dev/net/tun.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link_path.hpp"
#include "process.hpp"

namespace vantrel_test {

struct EmulatedLinkOptions {
  PathOptions to_client;  // host -> client
  PathOptions to_host;    // client -> host
  std::uint64_t seed = 1;  // of the random loss and jitter (each direction draws its own)
  bool realtime = true;    // ask for SCHED_FIFO for the forwarder

  // The same path both ways.
  static EmulatedLinkOptions symmetric(const PathOptions& path) { return {path, path}; }
};

struct LinkStats {
  PathStats to_client;
  PathStats to_host;
};

class EmulatedLink {
 public:
  static constexpr const char* kHostAddress = "198.18.2.1";
  static constexpr const char* kClientAddress = "198.18.2.2";
  static constexpr const char* kDevice = "wan0";

  // Builds both namespaces and starts the forwarder. Throws std::runtime_error when something
  // fails (after removing what it made), std::invalid_argument for options out of range.
  explicit EmulatedLink(EmulatedLinkOptions options = {});
  ~EmulatedLink();
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  // Why an emulated link cannot be built here (not root, no TUN device, no iproute2), or nothing.
  static std::optional<std::string> unavailable_reason();
  static std::string forwarder_path();

  // New settings from now on (packets on their way keep their schedule). Throws when the
  // forwarder refuses them or is gone.
  void set(const EmulatedLinkOptions& options);
  const EmulatedLinkOptions& options() const { return options_; }
  // Whether the forwarder runs at real-time priority.
  bool realtime() const { return realtime_; }

  LinkStats stats() const;

  const std::string& host_ns() const { return host_ns_; }
  const std::string& client_ns() const { return client_ns_; }
  std::vector<std::string> in_host(std::vector<std::string> argv) const;
  std::vector<std::string> in_client(std::vector<std::string> argv) const;
  // A socket(domain, type | SOCK_CLOEXEC, protocol) inside the namespace; the caller closes it.
  int host_socket(int domain, int type, int protocol = 0) const;
  int client_socket(int domain, int type, int protocol = 0) const;

 private:
  std::string request(const std::string& text) const;
  void stop_forwarder() noexcept;

  EmulatedLinkOptions options_;
  std::string host_ns_;
  std::string client_ns_;
  std::vector<std::string> made_;
  TempDir control_dir_;
  std::unique_ptr<Process> forwarder_;
  int control_ = -1;
  bool realtime_ = false;
};

}  // namespace vantrel_test
