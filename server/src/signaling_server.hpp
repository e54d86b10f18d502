// The server's life: listen, accept until SIGINT or SIGTERM, then close every WebSocket
// cleanly and return.
#pragma once

#include "server_context.hpp"
#include "server_options.hpp"

namespace vantrel_signaling {

// Loads the certificate and key of --tls-cert/--tls-key into a server TLS context.
vantrel::Result<std::shared_ptr<boost::asio::ssl::context>> load_tls_context(
    const std::filesystem::path& certificate, const std::filesystem::path& key);

// Runs until SIGINT or SIGTERM. `io` is the runtime's executor, on which every connection gets
// a strand of its own. Logs "Listening on ws://ADDRESS:PORT/ws" (wss with TLS) once listening.
vantrel::async::awaitable<vantrel::Status> run_server(const ServerOptions& options,
                                                      ServerContext& context,
                                                      vantrel::async::Executor io);

}  // namespace vantrel_signaling
