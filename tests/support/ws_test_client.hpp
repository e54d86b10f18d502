// A small WebSocket client for tests that speaks to a server on loopback: plain ws, text and
// binary frames, waits with deadlines. It runs its own event loop, driven only while one of its
// calls waits, so it needs no thread and no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel_test {

class WsTestClient {
 public:
  // Connects to ws://127.0.0.1:PORT{path} and completes the handshake; throws
  // std::runtime_error on failure.
  explicit WsTestClient(std::uint16_t port, std::string path = "/ws");
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // False when the frame could not be sent (the connection is gone).
  bool send_text(std::string_view text);
  bool send_binary(std::string_view data);
  bool send_json(const nlohmann::json& message) { return send_text(message.dump()); }

  // The next text frame; nothing when none arrives in time or the connection has ended.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<nlohmann::json> next_json(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Skips messages until one whose "type" is `type` arrives.
  std::optional<nlohmann::json> next_of_type(std::string_view type,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until the connection has ended; the server's close code, if it sent one.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool closed() const;
  std::optional<std::uint16_t> close_code() const;

  // Sends a close frame and waits for the handshake to finish.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One HTTP/1.1 request sent verbatim (the target is not normalized), for tests of the server's
// static files.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string cache_control;
  std::string body;
  std::map<std::string, std::string> headers;  // every header, names in lower case
};
// `headers` are sent besides Host (which they may replace).
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       const std::map<std::string, std::string>& headers = {});

}  // namespace vantrel_test
