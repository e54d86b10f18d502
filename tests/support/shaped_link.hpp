// A link of limited bandwidth between two network namespaces, for tests and benchmarks of how the
// stream behaves on a real connection: a veth pair shaped at each end with an HTB class of a
// fixed rate (rate = ceil) feeding a pfifo queue of a fixed number of packets, the way a home or
// office uplink queues and drops. (This kernel has no netem or tbf: there is no added delay or
// random loss, only the rate and the queue.)
//
//   host side   198.18.1.1  --[ RATE each way, QUEUE packets at each end ]--  198.18.1.2  client side
//
// Programs run inside with `link.in_host(argv)` / `link.in_client(argv)`. Unix sockets (an X
// display, a PulseAudio server, a test peer's control socket) reach across namespaces. The
// destructor deletes both namespaces; a new link first deletes what test processes no longer
// running left behind. Needs root, iproute2 (ip, tc) and the HTB and pfifo queueing disciplines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel_test {

struct ShapedLinkOptions {
  double megabits_per_second = 8;  // each way; 0: not shaped (the veth pair's own speed)
  unsigned queue_packets = 100;    // the pfifo limit at each end
};

class ShapedLink {
 public:
  static constexpr const char* kHostAddress = "198.18.1.1";
  static constexpr const char* kClientAddress = "198.18.1.2";

  // Builds both namespaces and the shaped pair. Throws std::runtime_error when a command fails
  // (after deleting what it made).
  explicit ShapedLink(ShapedLinkOptions options = {});
  ~ShapedLink();
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // Why a shaped link cannot be built here (not root, a tool missing), or nothing.
  static std::optional<std::string> unavailable_reason();

  const ShapedLinkOptions& options() const { return options_; }
  const std::string& host_ns() const { return host_ns_; }
  const std::string& client_ns() const { return client_ns_; }
  std::vector<std::string> in_host(std::vector<std::string> argv) const;
  std::vector<std::string> in_client(std::vector<std::string> argv) const;

  // What the queue at one end has sent and dropped so far (from `tc -s qdisc`; zeros when the
  // link is not shaped).
  struct QueueStats {
    std::uint64_t sent_bytes = 0;
    std::uint64_t sent_packets = 0;
    std::uint64_t dropped_packets = 0;
  };
  QueueStats host_queue() const;    // towards the client
  QueueStats client_queue() const;  // towards the host

 private:
  ShapedLinkOptions options_;
  std::string host_ns_;
  std::string client_ns_;
  std::vector<std::string> made_;
};

// Parses the pfifo line of `tc -s qdisc show dev X` output ("Sent B bytes P pkt (dropped D, ...").
ShapedLink::QueueStats parse_queue_stats(const std::string& tc_output);

}  // namespace vantrel_test
