// Short-lived TURN credentials for viewers, in the form TURN servers check with a shared secret
// (coturn's use-auth-secret / static-auth-secret): the user name is "<expiry unix time>:<random
// id>" and the credential is base64(HMAC-SHA1(secret, user name)). The secret itself never
// leaves the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel_signaling {

struct TurnSettings {
  std::vector<std::string> urls;  // turn: and turns: URLs of one relay
  std::string secret;             // the relay's shared secret
  std::chrono::seconds lifetime{3600};
};

struct TurnCredential {
  std::string username;
  std::string credential;
};

// The credential for `username` under `secret`: base64(HMAC-SHA1(secret, username)).
std::string turn_password(const std::string& secret, const std::string& username);

// A fresh credential that expires `lifetime` after `now`, with a random id in the user name.
TurnCredential make_turn_credential(const TurnSettings& settings,
                                    std::chrono::system_clock::time_point now);

// The body of GET /ice-servers: {"iceServers":[...],"ttl":SECONDS}. Without TURN settings the
// list is empty and the ttl is 0.
std::string ice_servers_body(const std::optional<TurnSettings>& settings,
                             std::chrono::system_clock::time_point now);

}  // namespace vantrel_signaling
