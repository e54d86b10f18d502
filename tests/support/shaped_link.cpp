/*
 * Builds and tears down two network namespaces joined by a veth pair and shapes each end with tc.
 * The constructor runs ip and tc through the namespaces helpers and records each namespace it
 * creates in made_. Both its failure path and the destructor hand made_ to remove_all. Queue
 * statistics come from running tc -s inside a namespace and matching the pfifo line with
 * parse_queue_stats.
 */
#include "shaped_link.hpp"

#include <unistd.h>

#include <atomic>
#include <regex>
#include <stdexcept>

#include "namespaces.hpp"
#include "process.hpp"

namespace vantrel_test {
namespace {

// Both ends of the veth pair use this name, and each lives in its own namespace, so the names do
// not clash.
constexpr const char* kDevice = "wan0";

// Each process may hold several links at once: every one gets a number of its own.
std::atomic<int> next_link{0};

std::string rate_argument(double megabits_per_second) {
  // 8 Mbit/s becomes "8000kbit". Fractions of a kbit are dropped, so 1.2345 gives "1234kbit".
  return std::to_string(static_cast<long long>(megabits_per_second * 1000)) + "kbit";
}

// Root HTB with one class of a fixed rate that every packet falls into, and a pfifo queue of
// `packets` in it.
void shape(const std::string& ns, const ShapedLinkOptions& options) {
  const std::string rate = rate_argument(options.megabits_per_second);
  auto tc = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "tc");
    namespaces::must(namespaces::in(ns, std::move(args)));
  };
  // With no filters, "default 10" puts every packet into class 1:10. Setting ceil equal to rate
  // keeps the class from borrowing above that rate.
  tc({"qdisc", "add", "dev", kDevice, "root", "handle", "1:", "htb", "default", "10"});
  tc({"class", "add", "dev", kDevice, "parent", "1:", "classid", "1:10", "htb", "rate", rate, "ceil", rate});
  tc({"qdisc", "add", "dev", kDevice, "parent", "1:10", "handle", "10:", "pfifo", "limit",
      std::to_string(options.queue_packets)});
}

ShapedLink::QueueStats queue_of(const std::string& ns) {
  const RunResult r = run(namespaces::in(ns, {"tc", "-s", "qdisc", "show", "dev", kDevice}));
  // A failed tc yields all zeros, and so does an unshaped link, which has no pfifo line.
  if (r.status != 0) return {};
  return parse_queue_stats(r.out);
}

}  // namespace

ShapedLink::QueueStats parse_queue_stats(const std::string& tc_output) {
  // The pfifo's own line follows "qdisc pfifo 10: ..."; the HTB root's counts the same packets.
  static const std::regex kPfifo(R"(qdisc pfifo[^\n]*\n\s*Sent (\d+) bytes (\d+) pkt \(dropped (\d+))");
  std::smatch match;
  if (!std::regex_search(tc_output, match, kPfifo)) return {};
  // For "qdisc pfifo 10: ... limit 100p\n Sent 1500 bytes 10 pkt (dropped 2, ..." this returns
  // {1500, 10, 2}.
  return {std::stoull(match[1]), std::stoull(match[2]), std::stoull(match[3])};
}

std::optional<std::string> ShapedLink::unavailable_reason() {
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* tool : {"ip", "tc"}) {
    // `command -v` exits non-zero when the shell cannot find the tool on PATH.
    if (run({"sh", "-c", std::string("command -v ") + tool}).status != 0) return std::string(tool) + " is not installed";
  }
  return std::nullopt;
}

ShapedLink::ShapedLink(ShapedLinkOptions options) : options_(options) {
  if (options_.megabits_per_second < 0 || options_.queue_packets == 0) {
    throw std::invalid_argument("a shaped link needs a rate of at least 0 and a queue");
  }
  namespaces::remove_orphans();
  // With the counter at 0, the namespaces are the owned prefix followed by "wan0-host" and
  // "wan0-client".
  const std::string base = namespaces::owned_prefix() + "wan" + std::to_string(next_link++);
  host_ns_ = base + "-host";
  client_ns_ = base + "-client";
  try {
    namespaces::add(host_ns_, made_);
    namespaces::add(client_ns_, made_);
    namespaces::must({"ip", "link", "add", kDevice, "netns", host_ns_, "type", "veth", "peer", "name", kDevice,
                      "netns", client_ns_});
    for (const auto& [ns, address] : {std::pair{host_ns_, kHostAddress}, std::pair{client_ns_, kClientAddress}}) {
      namespaces::must({"ip", "-n", ns, "addr", "add", std::string(address) + "/24", "dev", kDevice});
      namespaces::must({"ip", "-n", ns, "link", "set", kDevice, "up"});
      // A root qdisc shapes only what leaves its own device, so each end is shaped for its own
      // direction.
      if (options_.megabits_per_second > 0) shape(ns, options_);
    }
  } catch (...) {
    // Namespaces recorded in made_ before the failure are deleted before the exception is
    // rethrown.
    namespaces::remove_all(made_);
    throw;
  }
}

ShapedLink::~ShapedLink() { namespaces::remove_all(made_); }

std::vector<std::string> ShapedLink::in_host(std::vector<std::string> argv) const {
  return namespaces::in(host_ns_, std::move(argv));
}

std::vector<std::string> ShapedLink::in_client(std::vector<std::string> argv) const {
  return namespaces::in(client_ns_, std::move(argv));
}

ShapedLink::QueueStats ShapedLink::host_queue() const { return queue_of(host_ns_); }
ShapedLink::QueueStats ShapedLink::client_queue() const { return queue_of(client_ns_); }

}  // namespace vantrel_test
