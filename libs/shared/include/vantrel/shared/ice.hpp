// The ICE server list handed to every peer connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel_shared::ice {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  // A relay entry: the URL alone and both credentials present (empty texts are kept).
  static IceServer turn(std::string url, std::string username, std::string credential);
  // An address-discovery entry: the URL alone, no credentials.
  static IceServer stun(std::string url);

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// The two servers used when the environment names none.
inline constexpr const char* kDefaultStunPrimary = "stun:stun.l.google.com:19302";
inline constexpr const char* kDefaultStunSecondary = "stun:stun1.l.google.com:19302";

struct IceConfig {
  std::vector<IceServer> ice_servers;

  // Reads VANTREL_STUN_URLS and the VANTREL_TURN_* triple; falls back to the two default STUN
  // servers. An incomplete TURN triple is reported on standard error and left out.
  static IceConfig from_env();
  // The same, reading variables through `getenv` and reporting through `warn`.
  static IceConfig from_env(const std::function<std::optional<std::string>(const char*)>& getenv,
                            const std::function<void(const std::string&)>& warn);

  // This configuration with a TURN entry appended last.
  IceConfig with_turn(std::string url, std::string username, std::string credential) &&;
  IceConfig with_turn(std::string url, std::string username, std::string credential) const&;

  // Whether any URL of any entry is a relay (turn: or turns:).
  bool has_relay() const;

  friend bool operator==(const IceConfig&, const IceConfig&) = default;
};

}  // namespace vantrel_shared::ice
