// One WebSocket client of the server: reads its messages (size cap, rate limit, JSON cost,
// decoding; limits that follow its role) and hands them to the registry, writes what the
// registry queues for it through a bounded queue, dropping the connection when the queue
// overflows, and closes it when it stays without a session too long.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server_context.hpp"

namespace vantrel_signaling {

// Accepts the upgrade request on `stream` (plain or TLS) and serves the client from `address`
// until its connection ends.
template <class Stream>
vantrel::async::awaitable<void> run_websocket_client(
    Stream stream, boost::beast::http::request<boost::beast::http::string_body> upgrade,
    ServerContext& context, std::string address);

}  // namespace vantrel_signaling
