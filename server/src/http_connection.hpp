// One accepted TCP connection: the TLS handshake when the server has a certificate, then HTTP
// requests (static files from the web root, ICE servers for members) until one asks for the
// WebSocket upgrade on "/ws".
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "server_context.hpp"

namespace vantrel_signaling {

inline constexpr std::string_view kWebSocketPath = "/ws";

// Serves one connection admitted under `ticket`.
vantrel::async::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                                 ServerContext& context, ConnectionCaps::Ticket ticket);

// Answers a plain-HTTP connection over the caps with 503 and the reason, then closes it.
vantrel::async::awaitable<void> refuse_connection(boost::asio::ip::tcp::socket socket,
                                                  ConnectionCaps::Refusal refusal);

}  // namespace vantrel_signaling
