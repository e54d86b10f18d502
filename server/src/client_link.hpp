// How the session registry reaches one connected client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server_limits.hpp"

namespace vantrel_signaling {

class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Queues one text frame that must arrive. Never blocks; a client whose queue overflows is
  // dropped.
  virtual void send(std::string text) = 0;
  // Queues one relayed frame unless the client already has a backlog; false when refused. The
  // client is never dropped for it: the sender is told instead.
  virtual bool offer(std::string text) = 0;
  // Closes the connection with this code and reason once the frames queued before are out.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  // The client's role changed (or, for a host, its number of remotes): its limits follow.
  virtual void set_role(ClientRole role, std::size_t remotes) = 0;
};

// WebSocket close codes the server uses.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseTryAgainLater = 1013;

}  // namespace vantrel_signaling
