/*
 * Builds the ICE server list from the environment. STUN URLs come from a comma-separated list, one
 * TURN entry is added when its URL, username and credential are all set, and two default STUN
 * entries are used when nothing usable was found. The variable reader and the warning sink are
 * injectable, and the argument-free from_env reads the real environment and warns on standard
 * error.
 */
#include "vantrel/shared/ice.hpp"

#include <cstdio>
#include <cstdlib>

#include "vantrel/core/utf8.hpp"

namespace vantrel_shared::ice {
namespace {

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is not valid UTF-8 is treated as unset.
  if (value == nullptr || !vantrel::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

IceServer IceServer::turn(std::string url, std::string username, std::string credential) {
  return IceServer{{std::move(url)}, std::move(username), std::move(credential)};
}

IceServer IceServer::stun(std::string url) { return IceServer{{std::move(url)}, {}, {}}; }

IceConfig IceConfig::from_env() {
  return from_env(read_env, [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  });
}

IceConfig IceConfig::from_env(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::function<void(const std::string&)>& warn) {
  IceConfig config;
  if (auto stun_urls = getenv("VANTREL_STUN_URLS")) {
    std::string_view rest = *stun_urls;
    for (;;) {
      auto comma = rest.find(',');
      // Pieces are trimmed and empty ones are dropped, so " a, ,b," yields entries a and b.
      std::string piece = vantrel::utf8::trim_whitespace(rest.substr(0, comma));
      if (!piece.empty()) config.ice_servers.push_back(IceServer::stun(std::move(piece)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  auto turn_url = getenv("VANTREL_TURN_URL");
  auto turn_username = getenv("VANTREL_TURN_USERNAME");
  auto turn_credential = getenv("VANTREL_TURN_CREDENTIAL");
  // An empty username or credential counts as missing, but an empty URL does not and still
  // completes the triple.
  if (turn_username && turn_username->empty()) turn_username.reset();
  if (turn_credential && turn_credential->empty()) turn_credential.reset();

  if (turn_url && turn_username && turn_credential) {
    config.ice_servers.push_back(
        IceServer::turn(std::move(*turn_url), std::move(*turn_username), std::move(*turn_credential)));
  } else if (turn_url || turn_username || turn_credential) {
    // The warning names only the absent variables, in URL, username, credential order, joined by
    // commas.
    std::string missing;
    auto note = [&missing](bool given, const char* name) {
      if (given) return;
      if (!missing.empty()) missing += ", ";
      missing += name;
    };
    note(turn_url.has_value(), "VANTREL_TURN_URL");
    note(turn_username.has_value(), "VANTREL_TURN_USERNAME");
    note(turn_credential.has_value(), "VANTREL_TURN_CREDENTIAL");
    warn("Warning: Incomplete TURN configuration. Missing: " + missing +
         ". TURN server will not be used.");
  }

  // Defaults apply only when nothing was added, so a complete TURN entry alone also suppresses
  // them.
  if (config.ice_servers.empty()) {
    config.ice_servers.push_back(IceServer::stun(kDefaultStunPrimary));
    config.ice_servers.push_back(IceServer::stun(kDefaultStunSecondary));
  }
  return config;
}

IceConfig IceConfig::with_turn(std::string url, std::string username, std::string credential) && {
  ice_servers.push_back(IceServer::turn(std::move(url), std::move(username), std::move(credential)));
  return std::move(*this);
}

IceConfig IceConfig::with_turn(std::string url, std::string username,
                               std::string credential) const& {
  // Appends to a copy through the rvalue overload, leaving this configuration unchanged.
  IceConfig copy = *this;
  return std::move(copy).with_turn(std::move(url), std::move(username), std::move(credential));
}

bool IceConfig::has_relay() const {
  for (const auto& server : ice_servers) {
    for (const auto& url : server.urls) {
      // The prefix check is case-sensitive and looks at every URL of every entry.
      if (url.starts_with("turn:") || url.starts_with("turns:")) return true;
    }
  }
  return false;
}

}  // namespace vantrel_shared::ice
