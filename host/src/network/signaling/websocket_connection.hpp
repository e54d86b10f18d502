// One open WebSocket to the signaling server, over plain TCP or TLS. It is used from one strand
// only: the session loop writes and closes, one reader coroutine reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "network/signaling/server_url.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::network {

// What one read of the WebSocket produced. Control frames never show up here: pings are
// answered with a pong of the same payload and pongs are dropped inside the read.
struct Incoming {
  enum class Kind { Text, Binary, Closed, Ended, Failed };
  Kind kind = Kind::Ended;
  std::string data;  // the text of a Text frame, the error text of Failed
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Sends one text frame.
  virtual vantrel::async::awaitable<vantrel::async::error_code> write_text(std::string_view text) = 0;
  // Sends a close frame without code or reason and waits (bounded) for the server's reply.
  virtual vantrel::async::awaitable<vantrel::async::error_code> close() = 0;
  // Reads the next message. Only one read may be pending.
  virtual vantrel::async::awaitable<Incoming> read() = 0;
  // Closes the socket at once; pending operations end with an error.
  virtual void abort() = 0;
};

// Opens the WebSocket (TCP, then TLS for wss with the system's trust store, peer and host-name
// verification and SNI, then the client handshake). The error is the connect-error message
// built from the failure's text. A non-empty `subprotocol` is asked for in the handshake
// (Sec-WebSocket-Protocol), for servers that require one.
vantrel::async::awaitable<vantrel::Result<std::shared_ptr<WebSocketConnection>>> connect_websocket(
    const ServerEndpoint& endpoint, std::string subprotocol = {});

}  // namespace vantrel_host::network
