// A WebSocket server on loopback that a test scripts frame by frame, for the client's reactions
// to what a real server never sends (junk, binary frames, pings) and for counting exactly what
// the client sends. Like WsTestClient it runs its own event loop only while a call waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantrel_test {

class FakeConnection;

class FakeSignalingServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port).
  explicit FakeSignalingServer(std::uint16_t port = 0);
  ~FakeSignalingServer();
  FakeSignalingServer(const FakeSignalingServer&) = delete;
  FakeSignalingServer& operator=(const FakeSignalingServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // ws://127.0.0.1:PORT/ws

  // The next client whose WebSocket handshake completed.
  std::shared_ptr<FakeConnection> next_connection(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class FakeConnection {
 public:
  struct Impl;
  explicit FakeConnection(std::shared_ptr<Impl> impl);
  ~FakeConnection();

  // The next text frame from the client.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends the registration answer with a fresh session id, which it returns.
  std::string send_registered();
  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  void send_ping(const std::string& payload);
  // Whether a pong carrying `payload` arrives in time.
  bool wait_pong(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a close frame and waits for the client's answer.
  void close();
  // Ends the TCP connection without a close frame.
  void drop();
  // Waits until the connection has ended; whether the client closed it with a close frame.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool client_sent_close() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel_test
