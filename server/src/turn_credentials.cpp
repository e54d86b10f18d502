/*
 * Builds short-lived TURN credentials and the JSON body that carries them. The user name joins an
 * expiry in Unix seconds with a random hex id. The credential is the base64 of HMAC-SHA1 over that
 * user name, keyed by the shared secret.
 */
#include "turn_credentials.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel_signaling {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  // The buffer holds 4*ceil(n/3) characters; a 20-byte SHA-1 digest needs 4*7 = 28. It is then
  // trimmed to the count EVP_EncodeBlock reports.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string random_id() {
  std::array<unsigned char, 12> bytes{};
  // If no random bytes are available, this throws instead of producing a user name without a
  // random id.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for a TURN user name");
  }
  std::string hex;
  // The 12 bytes become 24 lowercase hex characters.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

std::string turn_password(const std::string& secret, const std::string& username) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // HMAC stores the digest length in `length`, which is 20 for SHA-1, so only those bytes are
  // encoded.
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest.data(), &length);
  return base64(digest.data(), length);
}

TurnCredential make_turn_credential(const TurnSettings& settings, std::chrono::system_clock::time_point now) {
  // With `now` 1000 s after the epoch and a lifetime of 3600 s, the expiry is 4600, giving
  // "4600:<24 hex>".
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + settings.lifetime;
  TurnCredential credential;
  credential.username = fmt::format("{}:{}", expiry.count(), random_id());
  credential.credential = turn_password(settings.secret, credential.username);
  return credential;
}

std::string ice_servers_body(const std::optional<TurnSettings>& settings, std::chrono::system_clock::time_point now) {
  nlohmann::ordered_json body;
  body["iceServers"] = nlohmann::ordered_json::array();
  body["ttl"] = 0;
  // Without settings, or with an empty URL list, the body keeps an empty server list and a ttl of
  // 0.
  if (settings && !settings->urls.empty()) {
    const TurnCredential credential = make_turn_credential(*settings, now);
    nlohmann::ordered_json server;
    server["urls"] = settings->urls;
    server["username"] = credential.username;
    server["credential"] = credential.credential;
    body["iceServers"].push_back(std::move(server));
    body["ttl"] = settings->lifetime.count();
  }
  return body.dump();
}

}  // namespace vantrel_signaling
