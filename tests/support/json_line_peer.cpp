/*
 * Runs a Python test peer script and talks to it over a Unix stream socket, one JSON object per
 * line each way. The constructor starts the script with the socket path, waits for "READY" on its
 * output, then connects. try_request writes one line and returns the next complete reply line.
 * buffer_ keeps bytes that arrive after that newline for the following request, so requests must
 * be made one at a time, in order.
 */
#include "json_line_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vantrel_test {

JsonLinePeer::JsonLinePeer(const std::string& script, std::vector<std::string> extra_args,
                           ProcessOptions options, std::vector<std::string> command_prefix) {
  const auto socket_path = dir_ / "peer.sock";
  std::vector<std::string> argv = std::move(command_prefix);
  argv.insert(argv.end(), {"/usr/bin/python3", std::string(VANTREL_SOURCE_DIR) + "/tests/peers/" + script,
                           socket_path.string()});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<Process>(argv, std::move(options));
  if (!process_->wait_for_output("READY", std::chrono::seconds(30))) {
    throw std::runtime_error(script + " did not start: " + process_->stderr_text());
  }
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address is zero-initialised and at most sun_path minus one byte is copied, so the path stays
  // NUL-terminated; a longer path is cut short and the connect fails.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (socket_ < 0 ||
      ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to " + script);
  }
}

JsonLinePeer::~JsonLinePeer() {
  if (socket_ >= 0) ::close(socket_);
  process_->stop(std::chrono::seconds(2));
}

nlohmann::json JsonLinePeer::try_request(const nlohmann::json& command,
                                         std::chrono::milliseconds timeout) {
  const std::string line = command.dump() + "\n";
  // send may accept only part of the line, so the loop continues from the offset reached until the
  // whole line, newline included, is written.
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("test peer went away");
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before any poll, so a reply that came in with an earlier read is
    // returned without waiting.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      auto reply = nlohmann::json::parse(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("test peer did not answer " + command.dump());
    pollfd fd{socket_, POLLIN, 0};
    // A poll that times out or is interrupted loops back to the deadline check, which throws once
    // no time is left.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
    // recv returning 0 means the script closed the socket. The script's stderr is attached to show
    // why.
    if (n <= 0) throw std::runtime_error("test peer went away: " + process_->stderr_text());
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json JsonLinePeer::request(const nlohmann::json& command, std::chrono::milliseconds timeout) {
  auto reply = try_request(command, timeout);
  // A reply without an "ok" field counts as a failure. The message is the reply's "error" field,
  // or the whole reply when that field is absent.
  if (!reply.value("ok", false)) {
    throw std::runtime_error("test peer: " + reply.value("error", reply.dump()));
  }
  return reply;
}

}  // namespace vantrel_test
