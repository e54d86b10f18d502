// A WebSocket client that writes frames byte for byte as a test or benchmark builds them, with no
// library in between: frames a well-behaved client never sends (fragments that never end a
// message, frames that trickle in, floods). It uses a blocking socket with time-outs on
// loopback, and reads what the server sends back: text messages and its close frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_test {

inline constexpr std::uint8_t kWsContinuation = 0x0;
inline constexpr std::uint8_t kWsText = 0x1;
inline constexpr std::uint8_t kWsBinary = 0x2;
inline constexpr std::uint8_t kWsClose = 0x8;
inline constexpr std::uint8_t kWsPing = 0x9;
inline constexpr std::uint8_t kWsPong = 0xa;

// One frame as a client sends it (masked).
std::string client_frame(std::uint8_t opcode, bool fin, std::string_view payload);

class RawWebSocket {
 public:
  struct Options {
    const char* source = "127.0.0.1";  // a loopback address to connect from
    int receive_buffer = 0;            // SO_RCVBUF; 0: the system's
    std::chrono::milliseconds send_timeout{2000};
  };

  // Connects to 127.0.0.1:PORT (open() says whether it worked).
  explicit RawWebSocket(std::uint16_t port, Options options);
  explicit RawWebSocket(std::uint16_t port) : RawWebSocket(port, Options{}) {}
  ~RawWebSocket();
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  bool open() const { return fd_ >= 0; }
  // The upgrade to /ws; true when the server switched protocols in time.
  bool upgrade(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // False when not all could be written within the send time-out, or the connection is gone.
  bool send_bytes(std::string_view bytes);
  // Bytes the system took from send_bytes so far.
  std::size_t bytes_sent() const { return bytes_sent_; }
  bool send_frame(std::uint8_t opcode, bool fin, std::string_view payload) {
    return send_bytes(client_frame(opcode, fin, payload));
  }
  bool send_text(std::string_view payload) { return send_frame(kWsText, true, payload); }

  // The next text message from the server; nothing when none comes in time or the connection
  // has ended.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads (and drops text messages) until the connection has ended; false when it has not in
  // time. With no time, it takes what has arrived.
  bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The server's close frame, once one has arrived.
  std::optional<std::uint16_t> close_code() const { return close_code_; }
  const std::string& close_reason() const { return close_reason_; }
  std::optional<std::chrono::steady_clock::time_point> close_received_at() const { return close_at_; }
  // The connection has ended (end of stream or reset).
  bool ended() const { return ended_; }
  std::size_t pongs() const { return pongs_; }

  void close();

 private:
  // Reads what is there, waiting up to `timeout` for something; false once the connection ends.
  bool receive(std::chrono::milliseconds timeout);
  // Takes the complete frames out of `in_`; a text message that is complete goes to `texts_`.
  void parse();

  int fd_ = -1;
  std::string in_;
  std::string message_;  // a fragmented message being put together
  std::deque<std::string> texts_;
  std::optional<std::uint16_t> close_code_;
  std::string close_reason_;
  std::optional<std::chrono::steady_clock::time_point> close_at_;
  bool ended_ = false;
  std::size_t pongs_ = 0;
  std::size_t bytes_sent_ = 0;
};

}  // namespace vantrel_test
