// Network topologies for tests, built from Linux network namespaces (needs root: `ip netns`,
// veth pairs, nftables). Every address lives only inside the namespaces the lab creates:
//
//   public namespace "pub": a bridge, the "Internet" segment 198.18.0.0/24; servers (signaling,
//   TURN) run here on 198.18.0.1.
//   a site without NAT:  its own namespace on the segment, 198.18.0.N.
//   a site behind NAT:   a router namespace on the segment (198.18.0.N, masquerading) and the
//                        site's namespace behind it, 10.N.0.2 on 10.N.0.0/24.
//
// Programs run inside with `lab.in(ns, argv)`. Unix sockets (an X display, a PulseAudio
// server) are shared across namespaces, so a program inside can use the test's desktop. The
// destructor deletes every namespace the lab made, and a new lab first deletes those that
// labs of test processes no longer running left behind.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel_test {

enum class Nat {
  None,
  // Masquerading that keeps source ports where it can: one mapping per local port, answers
  // only from where the inside sent to (the common home router).
  PortPreserving,
  // A new random public port for every destination: reflexive addresses are useless to a peer
  // behind another NAT.
  Symmetric,
  // A home router behind a firewall that lets out nothing but traffic to the public servers
  // (198.18.0.1): no direct path to any other site exists, only a relay gets through.
  RelayOnly,
};

struct Site {
  std::string ns;              // where the site's programs run
  std::string address;         // the site's own address
  std::string public_address;  // the address the public side sees it as
  std::string router_ns;       // the NAT router's namespace; empty without NAT
  std::string uplink;          // its cable to the public segment (a bridge port in "pub")
};

class NetworkLab {
 public:
  static constexpr const char* kPublicAddress = "198.18.0.1";

  // Builds the public segment. Throws std::runtime_error when a command fails.
  NetworkLab();
  ~NetworkLab();
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;

  // Why namespaces cannot be built here (not root, a tool missing), or nothing.
  static std::optional<std::string> unavailable_reason();

  const std::string& public_ns() const { return public_ns_; }
  // A new site on the public segment, behind a NAT of the given kind or none.
  Site add_site(const std::string& label, Nat nat);
  // `argv` run inside the namespace `ns`.
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv);
  // Pulls or plugs the site's cable to the public segment: while it is out, nothing passes in
  // either direction, and the site's own interfaces stay up.
  void set_uplink(const Site& site, bool connected);

 private:
  std::string prefix_;
  std::string public_ns_;
  std::vector<std::string> namespaces_;
  int next_site_ = 2;
};

}  // namespace vantrel_test
