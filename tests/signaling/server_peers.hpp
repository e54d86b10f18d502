// Raw WebSocket participants of the real vantrel-signaling for the server's tests: hosts that
// register, remotes that join, and the messages they send.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "signaling_server.hpp"
#include "vantrel/shared/protocol.hpp"
#include "ws_test_client.hpp"

namespace vantrel_test {

using nlohmann::json;

inline json registration(json config = nullptr, int version = 1, const std::string& client_type = "host") {
  return {{"type", "register"}, {"client_type", client_type}, {"session_id", nullptr},
          {"config", config}, {"protocol_version", version}};
}

inline json session_config(std::optional<std::string> password, std::uint32_t max_clients = 10,
                           std::uint64_t timeout_secs = 0) {
  return {{"name", nullptr},
          {"password_hash", password ? json(vantrel_shared::protocol::hash_password(*password)) : json(nullptr)},
          {"max_clients", max_clients},
          {"timeout_secs", timeout_secs}};
}

inline json join(const std::string& session, std::optional<std::string> password = std::nullopt) {
  return {{"type", "join_session"}, {"session_id", session}, {"password", password ? json(*password) : json(nullptr)}};
}

inline json relay(const std::string& to, json payload) { return {{"type", "relay"}, {"to", to}, {"payload", payload}}; }

struct Peer {
  std::unique_ptr<WsTestClient> ws;
  std::string id;
  std::string session;
};

// Opens participants on one server.
class ServerPeers {
 public:
  explicit ServerPeers(const SignalingServer& server) : server_(server) {}

  Peer host(json config = nullptr) const;
  // A remote that joins; its first reply is left unread.
  Peer remote(const std::string& session, std::optional<std::string> password = std::nullopt) const;
  // A remote that joins and is admitted: it reads registered and the host's peer_joined, the
  // host reads the remote's peer_joined.
  Peer admitted(Peer& host_peer, std::optional<std::string> password = std::nullopt) const;

  // The error code of the next message, or "" when it is not an error.
  static std::string next_error(WsTestClient& ws);
  // Whether the next message is the pong to a ping sent now: nothing else was waiting.
  static bool nothing_pending(WsTestClient& ws);

 private:
  const SignalingServer& server_;
};

}  // namespace vantrel_test
