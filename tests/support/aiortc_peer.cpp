#include "aiortc_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vantrel_test {

AiortcPeer::AiortcPeer() {
  const auto socket_path = dir_ / "peer.sock";
  process_ = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/python3", std::string(VANTREL_SOURCE_DIR) + "/tests/peers/aiortc_answerer.py",
      socket_path.string()});
  if (!process_->wait_for_output("READY", std::chrono::seconds(30))) {
    throw std::runtime_error("aiortc peer did not start: " + process_->stderr_text());
  }
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (socket_ < 0 ||
      ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to the aiortc peer");
  }
}

AiortcPeer::~AiortcPeer() {
  if (socket_ >= 0) ::close(socket_);
  process_->stop(std::chrono::seconds(2));
}

nlohmann::json AiortcPeer::request(const nlohmann::json& command,
                                   std::chrono::milliseconds timeout) {
  const std::string line = command.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("aiortc peer went away");
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      auto reply = nlohmann::json::parse(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      if (!reply.value("ok", false)) {
        throw std::runtime_error("aiortc peer: " + reply.value("error", reply.dump()));
      }
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("aiortc peer did not answer " + command.dump());
    pollfd fd{socket_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("aiortc peer went away: " + process_->stderr_text());
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string AiortcPeer::answer(const std::string& offer_sdp,
                               const std::vector<std::string>& candidates) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : candidates) list.push_back(nlohmann::json::parse(c));
  return request({{"cmd", "offer"}, {"sdp", offer_sdp}, {"candidates", list}})["sdp"];
}

std::vector<std::uint8_t> numbered_message(std::uint8_t sender, std::uint32_t seq,
                                           std::size_t size) {
  std::vector<std::uint8_t> message(size);
  message[0] = sender;
  for (int i = 0; i < 4; ++i) message[1 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  for (std::size_t i = 5; i < size; ++i) {
    message[i] = static_cast<std::uint8_t>(seq * 31 + sender * 7u + (i - 5));
  }
  return message;
}

}  // namespace vantrel_test
