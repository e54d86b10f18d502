// One WebSocket client of the server: reads its messages (size cap, rate limit, decoding) and
// hands them to the registry, and writes what the registry queues for it through a bounded
// queue, dropping the connection when the queue overflows.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server_context.hpp"

namespace vantrel_signaling {

// Accepts the upgrade request on `stream` (plain or TLS) and serves the client until its
// connection ends.
template <class Stream>
vantrel::async::awaitable<void> run_websocket_client(
    Stream stream, boost::beast::http::request<boost::beast::http::string_body> upgrade,
    ServerContext& context);

}  // namespace vantrel_signaling
