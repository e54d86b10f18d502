#include "network_lab.hpp"

#include <unistd.h>

#include <stdexcept>

#include "namespaces.hpp"
#include "process.hpp"

namespace vantrel_test {
namespace {

constexpr const char* kBridge = "seg0";
constexpr const char* kNowhere = "198.18.0.254";

using namespaces::must;

void ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  must(args);
}

void in_ns(const std::string& ns, std::vector<std::string> argv) { must(NetworkLab::in(ns, std::move(argv))); }

}  // namespace

std::optional<std::string> NetworkLab::unavailable_reason() {
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* tool : {"ip", "nft"}) {
    if (run({"sh", "-c", std::string("command -v ") + tool}).status != 0) return std::string(tool) + " is not installed";
  }
  return std::nullopt;
}

std::vector<std::string> NetworkLab::in(const std::string& ns, std::vector<std::string> argv) {
  return namespaces::in(ns, std::move(argv));
}

NetworkLab::NetworkLab() : prefix_(namespaces::owned_prefix()) {
  namespaces::remove_orphans();
  public_ns_ = prefix_ + "pub";
  try {
    namespaces::add(public_ns_, namespaces_);
    ip({"-n", public_ns_, "link", "add", kBridge, "type", "bridge"});
    ip({"-n", public_ns_, "addr", "add", std::string(kPublicAddress) + "/24", "dev", kBridge});
    ip({"-n", public_ns_, "link", "set", kBridge, "up"});
    // Like the Internet, the public side swallows traffic to private addresses without an
    // error (a TURN server closes the allocation whose send to a peer's private candidate
    // fails): the default route leads to a router that is never there, whose hardware address
    // is fixed so that nothing waits for an answer; the bridge floods such frames and every
    // site ignores them.
    ip({"-n", public_ns_, "neigh", "add", kNowhere, "lladdr", "02:00:00:00:00:fe", "dev", kBridge, "nud", "permanent"});
    ip({"-n", public_ns_, "route", "add", "default", "via", kNowhere});
  } catch (...) {
    namespaces::remove_all(namespaces_);
    throw;
  }
}

NetworkLab::~NetworkLab() { namespaces::remove_all(namespaces_); }

Site NetworkLab::add_site(const std::string& label, Nat nat) {
  const int n = next_site_++;
  const std::string number = std::to_string(n);
  Site site;
  site.ns = prefix_ + label;
  site.public_address = "198.18.0." + number;
  site.uplink = "up" + number;

  // The namespace that sits on the public segment: the site itself, or its router.
  const std::string on_segment = nat == Nat::None ? site.ns : site.ns + "-nat";
  namespaces::add(on_segment, namespaces_);
  ip({"link", "add", site.uplink, "netns", public_ns_, "type", "veth", "peer", "name", "wan", "netns", on_segment});
  ip({"-n", public_ns_, "link", "set", site.uplink, "master", kBridge});
  ip({"-n", public_ns_, "link", "set", site.uplink, "up"});
  ip({"-n", on_segment, "addr", "add", site.public_address + "/24", "dev", "wan"});
  ip({"-n", on_segment, "link", "set", "wan", "up"});
  ip({"-n", on_segment, "route", "add", "default", "via", kPublicAddress});
  if (nat == Nat::None) {
    site.address = site.public_address;
    return site;
  }

  site.router_ns = on_segment;
  site.address = "10." + number + ".0.2";
  const std::string gateway = "10." + number + ".0.1";
  namespaces::add(site.ns, namespaces_);
  ip({"link", "add", "lan", "netns", site.router_ns, "type", "veth", "peer", "name", "eth0", "netns", site.ns});
  ip({"-n", site.router_ns, "addr", "add", gateway + "/24", "dev", "lan"});
  ip({"-n", site.router_ns, "link", "set", "lan", "up"});
  ip({"-n", site.ns, "addr", "add", site.address + "/24", "dev", "eth0"});
  ip({"-n", site.ns, "link", "set", "eth0", "up"});
  ip({"-n", site.ns, "route", "add", "default", "via", gateway});
  in_ns(site.router_ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  in_ns(site.router_ns, {"nft", "add", "table", "ip", "nat"});
  in_ns(site.router_ns, {"nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }"});
  std::vector<std::string> rule = {"nft", "add", "rule", "ip", "nat", "post", "oifname", "wan", "masquerade"};
  if (nat == Nat::Symmetric) rule.push_back("random");
  in_ns(site.router_ns, rule);
  // Like a home router, it drops what nobody inside asked for without a word: an ICMP "port
  // unreachable" would make a TURN server close the allocation that sent the packet.
  in_ns(site.router_ns, {"nft", "add", "table", "ip", "filter"});
  in_ns(site.router_ns, {"nft", "add chain ip filter inbound { type filter hook input priority 0 ; }"});
  in_ns(site.router_ns, {"nft", "add", "rule", "ip", "filter", "inbound", "iifname", "wan", "ct", "state", "new", "drop"});
  if (nat == Nat::RelayOnly) {
    in_ns(site.router_ns, {"nft", "add chain ip filter outbound { type filter hook forward priority 0 ; }"});
    in_ns(site.router_ns, {"nft", "add", "rule", "ip", "filter", "outbound", "iifname", "lan", "ip", "daddr", "!=",
                           kPublicAddress, "drop"});
  }
  return site;
}

void NetworkLab::set_uplink(const Site& site, bool connected) {
  ip({"-n", public_ns_, "link", "set", site.uplink, connected ? "up" : "down"});
}

}  // namespace vantrel_test
