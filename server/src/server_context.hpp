// What every connection of the server shares.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/ssl/context.hpp>

#include "flood_guard.hpp"
#include "session_registry.hpp"
#include "turn_credentials.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_signaling {

struct ConnectionLimits {
  std::size_t max_message_bytes = 1 << 20;      // larger frames close the connection (1009)
  std::size_t max_queued_frames = 1024;         // per connection, waiting to be written
  std::size_t max_queued_bytes = 8 << 20;       // per connection, waiting to be written
  FloodLimits flood;
};

struct ServerContext {
  SessionRegistry& registry;
  std::optional<std::filesystem::path> web_root;  // canonical; none: no static files
  std::shared_ptr<boost::asio::ssl::context> tls;  // none: plain ws and http
  ConnectionLimits limits;
  std::optional<TurnSettings> turn;  // handed to viewers over GET /ice-servers
  // Held by every WebSocket connection, so that shutdown can wait for their close handshakes.
  std::shared_ptr<vantrel::async::TaskCounter> websocket_tasks =
      std::make_shared<vantrel::async::TaskCounter>();
};

}  // namespace vantrel_signaling
