// One accepted TCP connection: the TLS handshake when the server has a certificate, then HTTP
// requests (static files from the web root) until one asks for the WebSocket upgrade on "/ws".
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "server_context.hpp"

namespace vantrel_signaling {

inline constexpr std::string_view kWebSocketPath = "/ws";

vantrel::async::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                                 ServerContext& context);

}  // namespace vantrel_signaling
