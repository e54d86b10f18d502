/*
 * Speaks WebSocket over a plain loopback TCP socket. The constructor connects, upgrade() sends a
 * fixed handshake, and the send methods write frames built by client_frame. receive() appends raw
 * bytes to in_, and parse() cuts complete frames out of it into texts_, the close fields and the
 * pong count. next_text() and wait_ended() loop over that pair until a deadline.
 */
#include "raw_websocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace vantrel_test {
namespace {

constexpr std::array<std::uint8_t, 4> kMask{0x37, 0xfa, 0x21, 0x3d};

}  // namespace

// A final text frame with 300 payload bytes gets the header 0x81 0xfe 0x01 0x2c, then the four
// mask bytes, then each payload byte XORed with the mask byte at its index modulo 4.
std::string client_frame(std::uint8_t opcode, bool fin, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  frame.append(kMask.begin(), kMask.end());
  for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  return frame;
}

RawWebSocket::RawWebSocket(std::uint16_t port, Options options) {
  // SOCK_CLOEXEC keeps the socket out of the child processes a test starts.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The buffer is set before connect, because the TCP window is agreed on during the handshake.
  if (options.receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  }
  const auto ms = options.send_timeout.count();
  // 2500 ms becomes 2 s and 500000 µs. A blocking send that stalls that long fails, and send_bytes
  // then returns false.
  timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, options.source, &local.sin_addr);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  // On failure the descriptor is closed, so open() reports false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) close();
}

RawWebSocket::~RawWebSocket() { close(); }

void RawWebSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawWebSocket::upgrade(std::chrono::milliseconds timeout) {
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!send_bytes(request)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  // Bytes after the blank line stay in in_, because the server may send frames straight after its
  // 101 response.
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !receive(left)) return false;
  }
  const bool switched = in_.starts_with("HTTP/1.1 101");
  in_.erase(0, end + 4);
  return switched;
}

bool RawWebSocket::send_bytes(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes writing to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes_sent_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

bool RawWebSocket::receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || ended_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout or a poll error returns true with nothing read, and callers stop on their own
  // deadline.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;  // nothing yet
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  // Zero means the peer shut the stream down, and below zero means a reset or error; both end the
  // connection for good.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  in_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

void RawWebSocket::parse() {
  for (;;) {
    // Returns as soon as a header or payload is incomplete and leaves those bytes for the next
    // call.
    if (in_.size() < 2) return;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
    std::size_t header = 2;
    std::uint64_t length = byte(1) & 0x7f;
    // Length 126 means a 16-bit big-endian length follows and 127 a 64-bit one: 0x7e 0x01 0x2c
    // gives 300 with a 4-byte header.
    if (length == 126) {
      header += 2;
      if (in_.size() < header) return;
      length = (std::uint64_t{byte(2)} << 8) | byte(3);
    } else if (length == 127) {
      header += 8;
      if (in_.size() < header) return;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    }
    if (in_.size() < header + length) return;
    const std::uint8_t opcode = byte(0) & 0x0f;
    const bool fin = (byte(0) & 0x80) != 0;
    std::string payload = in_.substr(header, static_cast<std::size_t>(length));
    in_.erase(0, header + static_cast<std::size_t>(length));
    // A close frame without a payload still records its arrival time but leaves close_code_ empty.
    // Binary and ping frames are dropped.
    if (opcode == kWsClose) {
      if (payload.size() >= 2) {
        close_code_ = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                 static_cast<std::uint8_t>(payload[1]));
        close_reason_ = payload.substr(2);
      }
      close_at_ = std::chrono::steady_clock::now();
    } else if (opcode == kWsPong) {
      ++pongs_;
    } else if (opcode == kWsText || opcode == kWsContinuation) {
      message_ += payload;
      if (fin) {
        texts_.push_back(std::move(message_));
        message_.clear();
      }
    }
  }
}

std::optional<std::string> RawWebSocket::next_text(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Parsing first returns frames that are already buffered, such as those read along with the
    // upgrade response, without waiting.
    parse();
    if (!texts_.empty()) {
      std::string text = std::move(texts_.front());
      texts_.pop_front();
      return text;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !receive(left)) return std::nullopt;
  }
}

bool RawWebSocket::wait_ended(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Negative time left is clamped to zero, because poll with a negative timeout waits forever.
    receive(std::max(left, std::chrono::milliseconds(0)));
    parse();
    // Texts are dropped each round so they cannot pile up, while parse() still records the close
    // frame.
    texts_.clear();
  } while (!ended_ && std::chrono::steady_clock::now() < deadline);
  return ended_;
}

}  // namespace vantrel_test
