// Every limit the server puts on its clients, with its default. docs/running.md explains each
// default; the command line changes the connection caps.
#pragma once

#include <chrono>
#include <cstddef>

#include "flood_guard.hpp"
#include "json_cost.hpp"

namespace vantrel_signaling {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// What a connection may send in its current role.
struct RoleLimits {
  std::size_t max_message_bytes;  // larger frames close the connection (1009)
  JsonBudget json;
  FloodLimits flood;  // each frame of a message counts as a message, headers as bytes
  // More frames in one message close the connection (1008). Clients that split messages into
  // 4 KiB frames (Boost.Beast's default) need max_message_bytes / 4 KiB; the cap stays within
  // the burst, so that a message of that many frames can pass.
  std::size_t max_fragments;
};

enum class ClientRole { None, Remote, Host };

struct ServerLimits {
  // A connection that has neither registered nor joined sends a register or join_session of a
  // few hundred bytes, and pings.
  RoleLimits unjoined{4 * kKiB, {64, 8}, {10, 20, 16 * kKiB, 32 * kKiB, 10, 50}, 16};
  // A remote relays SDP answers (a few KB), ICE candidates, small requests and its input
  // events to its host: pointer moves once per display frame (up to 120 a second) besides keys
  // and buttons.
  RoleLimits remote{32 * kKiB, {1024, 32}, {150, 300, 128 * kKiB, 512 * kKiB, 10, 100}, 64};
  // A host also sends its window list (about 150 bytes a window).
  RoleLimits host{256 * kKiB, {16384, 32}, {100, 200, 1 * kMiB, 2 * kMiB, 10, 100}, 128};
  // The host answers its remotes' requests, so its own limits grow with each remote by twice
  // what one remote may ask for.
  double host_messages_per_remote = 300;
  double host_burst_per_remote = 600;
  double host_bytes_per_remote = 256 * kKiB;
  double host_byte_burst_per_remote = 1 * kMiB;
  // The largest relay frame either way: an SDP is a few KB.
  std::size_t max_relay_bytes = 32 * kKiB;

  // Everything the remotes of one session send toward their host together (relays and joins),
  // so that many remotes cannot drown one host.
  double session_messages_per_second = 400;
  double session_burst = 800;
  double session_bytes_per_second = 512 * kKiB;
  double session_byte_burst = 1 * kMiB;
  // Each join makes the host set up a WebRTC peer connection: joins to one session are limited
  // on their own (a burst for everyone clicking the link at once, then one a second).
  double session_joins_per_second = 1;
  double session_join_burst = 10;

  // Output waiting to be written. A client over its own limits is dropped; relays to a client
  // that already has `relay_queue_mark` bytes waiting are refused to their sender instead, so a
  // member cannot get its host dropped. When everybody's output together passes
  // `max_total_queued_bytes`, the client with the most waiting is dropped.
  std::size_t max_queued_frames = 1024;
  std::size_t max_queued_bytes = 1 * kMiB;
  std::size_t relay_queue_mark = 256 * kKiB;
  std::size_t max_total_queued_bytes = 64 * kMiB;

  // A connection that has not registered or joined within this time is closed (again each time
  // it leaves a session).
  std::chrono::seconds join_deadline{10};
  // A message (or a frame outside one) still arriving this long after its first byte closes the
  // connection (1008): the largest message, 256 KiB, takes 8 s at 256 kbit/s.
  std::chrono::seconds message_deadline{10};
  // A connection closed for what it sends (floods, fragments, the message deadline) is not read
  // any more: `closing_grace` later the server ends its side of the stream (time for the close
  // frame to go out), twice that later it drops the connection (time for the client to end its
  // side in order). Other closes wait for the client's close frame, reading at most one more
  // message of the role's largest size and `closing_read_allowance` besides (what was on its
  // way), and then end the same way.
  std::size_t closing_read_allowance = 64 * kKiB;
  std::chrono::milliseconds closing_grace{1000};
  // TCP connections, HTTP and WebSocket alike. IPv6 addresses count by their /64 prefix.
  std::size_t max_connections = 4000;
  std::size_t max_connections_per_address = 64;

  RoleLimits for_role(ClientRole role, std::size_t remotes) const {
    if (role == ClientRole::Remote) return remote;
    if (role == ClientRole::None) return unjoined;
    RoleLimits limits = host;
    const auto n = static_cast<double>(remotes);
    limits.flood.messages_per_second += n * host_messages_per_remote;
    limits.flood.burst += n * host_burst_per_remote;
    limits.flood.bytes_per_second += n * host_bytes_per_remote;
    limits.flood.byte_burst += n * host_byte_burst_per_remote;
    return limits;
  }
};

}  // namespace vantrel_signaling
