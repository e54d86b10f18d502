// What every connection of the server shares.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "connection_caps.hpp"
#include "event_tally.hpp"
#include "output_budget.hpp"
#include "session_registry.hpp"
#include "turn_credentials.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_signaling {

struct ServerContext {
  SessionRegistry& registry;
  std::optional<std::filesystem::path> web_root;  // canonical; none: no static files
  std::shared_ptr<boost::asio::ssl::context> tls;  // none: plain ws and http
  std::optional<TurnSettings> turn;  // handed to members over GET /ice-servers
  // Origins (scheme://host[:port]) besides the server's own whose pages may ask for ICE servers.
  std::vector<std::string> allowed_origins;
  std::shared_ptr<EventTally> tally = registry.tally();  // counted events, logged every few seconds
  const ServerLimits& limits() const { return registry.limits(); }
  ConnectionCaps caps{registry.limits().max_connections, registry.limits().max_connections_per_address};
  OutputBudget output{registry.limits().max_total_queued_bytes};
  // Held by every WebSocket connection, so that shutdown can wait for their close handshakes.
  std::shared_ptr<vantrel::async::TaskCounter> websocket_tasks =
      std::make_shared<vantrel::async::TaskCounter>();
};

}  // namespace vantrel_signaling
