// How the session registry reaches one connected client.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel_signaling {

class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Queues one text frame. Never blocks; a client whose queue overflows is dropped.
  virtual void send(std::string text) = 0;
  // Closes the connection with this code and reason once the frames queued before are out.
  virtual void close(std::uint16_t code, std::string reason) = 0;
};

// WebSocket close codes the server uses.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;

}  // namespace vantrel_signaling
