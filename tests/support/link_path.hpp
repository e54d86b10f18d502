// One direction of an emulated link (EmulatedLink, tests/tools/link_emulator.cpp): what happens
// to each IP packet between the moment it leaves one end and the moment it reaches the other.
//
//   arrives -> drop-tail queue -> serialised at the rate -> lost at random -> one-way delay
//              (full: dropped)                                                 (+- jitter) -> delivered
//
// A packet waits in the queue while the packets before it are serialised (bytes x 8 / rate); the
// queue holds at most `queue_packets` packets and `queue_bytes` bytes waiting (the packet being
// serialised is no longer waiting), and a packet that does not fit is dropped. A packet lost at
// random has taken its turn on the link first, as on a real wire. Then it travels for the delay,
// varied per packet uniformly within +- jitter; packets keep their order unless `reorder` lets a
// packet with less delay overtake one sent before it.
//
// Times are nanoseconds of one monotonic clock; the class keeps no clock of its own, so that it
// can be driven by a real one (the forwarder) or by a table of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace vantrel_test {

struct PathOptions {
  double megabits_per_second = 0;        // serialisation rate; 0: not limited (no queue forms)
  std::chrono::microseconds delay{0};    // one way
  std::chrono::microseconds jitter{0};   // each packet's delay varies uniformly within +- this
  bool reorder = false;                  // jitter may reorder packets (otherwise order is kept)
  double loss_percent = 0;               // share of packets lost at random, 0-100
  unsigned queue_packets = 100;          // packets waiting for the link at most; 0: no limit
  std::uint64_t queue_bytes = 0;         // bytes waiting for the link at most; 0: no limit
};

// What one direction did with the packets that entered it.
struct PathStats {
  std::uint64_t arrived_packets = 0;
  std::uint64_t delivered_packets = 0;
  std::uint64_t delivered_bytes = 0;
  std::uint64_t queue_dropped_packets = 0;  // the queue was full
  std::uint64_t lost_packets = 0;           // lost at random
  std::uint64_t undeliverable_packets = 0;  // the far end refused them (its device was down)
};

// Throws std::invalid_argument for options out of range (a negative rate, delay or jitter, a loss
// outside 0-100 %).
void validate(const PathOptions& options);

// The text forms the forwarder's command line and control socket use: "key=value" words.
std::string to_text(const PathOptions& options);
PathOptions parse_path_options(const std::string& text);  // throws std::invalid_argument
std::string to_text(const PathStats& stats);
PathStats parse_path_stats(const std::string& text);  // throws std::invalid_argument

class LinkPath {
 public:
  using Nanoseconds = std::int64_t;
  using Packet = std::vector<std::uint8_t>;

  // Throws std::invalid_argument for options out of range.
  LinkPath(const PathOptions& options, std::uint64_t seed);

  // New options for the packets that arrive from now on; those on their way keep their schedule.
  void set_options(const PathOptions& options);
  const PathOptions& options() const { return options_; }

  // A packet entered the path at `now` (times never go back).
  void admit(Packet packet, Nanoseconds now);

  // When the next packet is due at the far end, if one is on its way.
  std::optional<Nanoseconds> next_due() const;

  // Hands every packet due at `now` to `deliver`, in the order they are due; `deliver` says
  // whether the far end took it.
  void deliver_due(Nanoseconds now, const std::function<bool(const Packet&)>& deliver);

  const PathStats& stats() const { return stats_; }

 private:
  struct InFlight {
    Nanoseconds due;
    std::uint64_t sequence;  // equal due times leave in the order they arrived
    Packet packet;
  };
  struct LaterFirst {
    bool operator()(const InFlight& a, const InFlight& b) const {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };
  struct Waiting {
    Nanoseconds starts;  // when its serialisation begins
    std::uint64_t bytes;
  };

  void forget_started(Nanoseconds now);
  bool queue_full(std::uint64_t bytes) const;
  Nanoseconds serialisation(std::uint64_t bytes) const;
  Nanoseconds drawn_delay();

  PathOptions options_;
  std::mt19937_64 random_;
  Nanoseconds link_free_ = 0;       // when the link has serialised every packet admitted so far
  std::queue<Waiting> waiting_;     // admitted, serialisation not begun, in order
  std::uint64_t waiting_bytes_ = 0;
  Nanoseconds last_due_ = 0;        // the latest due time given so far (order is kept against it)
  std::uint64_t sequence_ = 0;
  std::vector<InFlight> in_flight_;  // a heap, the earliest due on top
  PathStats stats_;
};

}  // namespace vantrel_test
