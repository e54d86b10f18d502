/*
 * Converts the client and server protocol messages to and from JSON text, and hashes passwords.
 * Encoding builds an ordered JSON object that starts with a "type" tag and then visits the message
 * variant to add that alternative's members. Decoding parses the text and reads the single "type"
 * member. It then dispatches on that name to a json::decode_object call, whose per-field callbacks
 * write into a default-constructed message. The name tables pair enum values and variant indices
 * with their wire strings, so their order must follow the order of the enums and variant
 * alternatives.
 */
#include "vantrel/shared/protocol.hpp"

#include <openssl/evp.h>

#include <array>

#include "field_decoders.hpp"

namespace vantrel_shared::protocol {
namespace {

using json::Value;
using field_decoders::bool_into;
using field_decoders::decode_enum;
using field_decoders::into;
using field_decoders::optional_into;
using field_decoders::unsigned_into;
using vantrel::Status;
using OJson = nlohmann::ordered_json;

// Looked up by the ErrorCode value cast to an index, so position N must hold the wire name of
// enumerator N. The decoder relies on the same pairing when it turns a name back into a value.
constexpr std::array<std::string_view, 12> kErrorCodeNames{
    "session_not_found", "session_full",     "session_expired",   "unauthorized",
    "invalid_message",   "invalid_input",    "internal_error",    "password_required",
    "invalid_password",  "rate_limited",     "server_shutdown",   "version_mismatch"};
// The index is the ClientType value, so this table's order must follow that enum's declaration
// order.
constexpr std::array<std::string_view, 2> kClientTypeNames{"host", "remote"};
// Indexed by ClientMessage::index(). Inserting or reordering a variant alternative without
// changing this table would give messages the wrong "type" tag.
constexpr std::array<std::string_view, 8> kClientMessageNames{
    "register", "window_list", "join_session",   "leave_session",
    "relay",    "ping",        "kick_client",    "get_session_status"};
// Indexed by ServerMessage::index(), in the same way as the client table.
constexpr std::array<std::string_view, 9> kServerMessageNames{
    "registered", "peer_joined", "peer_left", "window_list",   "relay",
    "error",      "pong",        "kicked",    "session_status"};

// An empty optional becomes JSON null rather than a missing key, so the encoded object always has
// the member.
template <class T>
OJson optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

OJson uuid_json(const types::Uuid& id) { return id.to_string(); }

OJson optional_uuid_json(const std::optional<types::Uuid>& id) {
  if (!id) return nullptr;
  return id->to_string();
}

// Always yields a JSON array, with an empty vector giving [], so the decoder's array check accepts
// it.
OJson windows_json(const std::vector<WindowInfo>& windows) {
  OJson array = OJson::array();
  for (const auto& w : windows) array.push_back(types::to_json(w));
  return array;
}

// Absent name and password_hash are written as null, so all four keys are always present.
OJson session_config_json(const SessionConfig& config) {
  OJson j;
  j["name"] = optional_json(config.name);
  j["password_hash"] = optional_json(config.password_hash);
  j["max_clients"] = config.max_clients;
  j["timeout_secs"] = config.timeout_secs;
  return j;
}

// Because ordered_json keeps insertion order, putting "type" in first makes it the first member of
// every encoded message.
OJson tagged(std::string_view type) {
  OJson j;
  j["type"] = type;
  return j;
}

// --- field decoders ---

auto uuid_into(types::Uuid& out) { return into(out, types::decode_uuid); }
// Each helper returns a callback that writes the decoded value into the referenced destination.
// The destination must outlive the decode_object call that uses it.
auto optional_uuid_into(std::optional<types::Uuid>& out) { return optional_into(out, types::decode_uuid); }
auto string_into(std::string& out) { return into(out, json::decode_string); }
auto optional_string_into(std::optional<std::string>& out) { return optional_into(out, json::decode_string); }

// Rejects anything but an array. It clears the destination first so no earlier entries survive. It
// stops at the first bad item, and the items decoded before it stay in the vector.
auto windows_into(std::vector<WindowInfo>& out) {
  return [&out](const Value& v) -> Status {
    if (v.kind != Value::Kind::Array) return json::invalid_type(v, "a sequence");
    out.clear();
    for (const auto& item : v.items) {
      auto w = types::decode_window_info(item);
      if (!w) return w.error();
      out.push_back(std::move(*w));
    }
    return {};
  };
}

// Any JSON kind is accepted and converted back to nlohmann::json unchanged, so the payload is
// never validated here and this callback never fails.
auto payload_into(nlohmann::json& out) {
  return [&out](const Value& v) -> Status {
    out = json::to_json(v);
    return {};
  };
}

// Fills a local SessionConfig through the field callbacks. It returns it only if every field
// decoded, and max_clients and timeout_secs are range-checked as u32 and u64.
Result<SessionConfig> decode_session_config(const Value& value) {
  SessionConfig c;
  auto status = json::decode_object(value, "struct SessionConfig",
                                    {{"name", optional_string_into(c.name), true},
                                     {"password_hash", optional_string_into(c.password_hash), true},
                                     {"max_clients", unsigned_into(c.max_clients, "u32")},
                                     {"timeout_secs", unsigned_into(c.timeout_secs, "u64")}});
  if (!status) return status.error();
  return c;
}

// The "type" member of a tagged message: exactly one, a string.
Result<std::string> message_tag(const Value& value, std::string_view expected) {
  // A non-object fails with the caller's expected description, so the error names the enum being
  // decoded.
  if (!value.is_object()) return json::invalid_type(value, expected);
  const Value* tag = nullptr;
  for (const auto& [key, member] : value.members) {
    if (key != "type") continue;
    // A second "type" member is an error even if both carry the same string.
    if (tag != nullptr) return json::duplicate_field("type");
    tag = &member;
  }
  if (tag == nullptr) return json::missing_field("type");
  if (tag->kind != Value::Kind::String) return json::invalid_type(*tag, "variant identifier");
  // Returns a copy of the tag, so the caller's string stays valid while the Value is still being
  // used.
  return tag->string;
}

// Turns a decode_object status into a Result. On success the concrete message is converted into
// the variant type Message, and on failure the partly filled message is dropped.
template <class Message>
Result<Message> finish(Status status, Message message) {
  if (!status) return status.error();
  return message;
}

}  // namespace

std::string_view json_name(ClientType type) { return kClientTypeNames[static_cast<std::size_t>(type)]; }
std::string_view json_name(ErrorCode code) { return kErrorCodeNames[static_cast<std::size_t>(code)]; }

// Example: a client::Relay sits at variant index 4, which maps to "relay".
std::string_view type_name(const ClientMessage& message) { return kClientMessageNames[message.index()]; }
std::string_view type_name(const ServerMessage& message) { return kServerMessageNames[message.index()]; }

// Alternatives with no branch in the visitor, such as Ping, LeaveSession and GetSessionStatus,
// encode as the tag alone, e.g. {"type":"ping"}.
Result<std::string> encode(const ClientMessage& message) {
  OJson j = tagged(type_name(message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, client::Register>) {
          j["client_type"] = json_name(m.client_type);
          j["session_id"] = optional_uuid_json(m.session_id);
          // A missing config is written as explicit null, which the decoder's config callback
          // accepts.
          j["config"] = m.config ? session_config_json(*m.config) : OJson(nullptr);
          j["protocol_version"] = m.protocol_version;
        } else if constexpr (std::is_same_v<T, client::WindowList>) {
          j["windows"] = windows_json(m.windows);
        } else if constexpr (std::is_same_v<T, client::JoinSession>) {
          j["session_id"] = uuid_json(m.session_id);
          j["password"] = optional_json(m.password);
        } else if constexpr (std::is_same_v<T, client::Relay>) {
          j["to"] = uuid_json(m.to);
          // Converts the unordered payload into ordered_json so it can be stored inside the
          // ordered message object.
          j["payload"] = OJson(m.payload);
        } else if constexpr (std::is_same_v<T, client::KickClient>) {
          j["client_id"] = uuid_json(m.client_id);
          j["reason"] = optional_json(m.reason);
        }
      },
      message);
  // Serialization can fail, so the text is returned as a Result rather than a plain string.
  return json::dump(j);
}

Result<std::string> encode(const ServerMessage& message) {
  OJson j = tagged(type_name(message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, server::Registered>) {
          j["client_id"] = uuid_json(m.client_id);
          j["session_id"] = uuid_json(m.session_id);
        } else if constexpr (std::is_same_v<T, server::PeerJoined> ||
                             std::is_same_v<T, server::PeerLeft>) {
          j["peer_id"] = uuid_json(m.peer_id);
        } else if constexpr (std::is_same_v<T, server::WindowList>) {
          j["windows"] = windows_json(m.windows);
        } else if constexpr (std::is_same_v<T, server::Relay>) {
          j["from"] = uuid_json(m.from);
          j["payload"] = OJson(m.payload);
        } else if constexpr (std::is_same_v<T, server::Error>) {
          j["code"] = json_name(m.code);
          j["message"] = m.message;
        } else if constexpr (std::is_same_v<T, server::Kicked>) {
          j["reason"] = optional_json(m.reason);
        } else if constexpr (std::is_same_v<T, server::SessionStatus>) {
          j["session_id"] = uuid_json(m.session_id);
          j["client_count"] = m.client_count;
          j["max_clients"] = m.max_clients;
          j["expires_in_secs"] = m.expires_in_secs;
          j["password_protected"] = m.password_protected;
        }
      },
      message);
  return json::dump(j);
}

// Decoding has three stages: parse the text, read the "type" tag, then match that tag against each
// known variant name in turn. A name that matches none of them ends up in unknown_variant with the
// full list of accepted names.
Result<ClientMessage> decode_client_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const Value& value = *parsed;
  auto tag = message_tag(value, "internally tagged enum ClientMessage");
  if (!tag) return tag.error();
  const std::string& name = *tag;

  if (name == "register") {
    client::Register m;
    // Gives protocol_version a defined starting value before the field callbacks run.
    m.protocol_version = 0;
    auto status = json::decode_object(
        value, "struct variant ClientMessage::Register",
        {{"client_type",
          [&](const Value& v) -> Status {
            auto r = decode_enum<ClientType>(v, kClientTypeNames);
            if (!r) return r.error();
            m.client_type = *r;
            return {};
          }},
         {"session_id", optional_uuid_into(m.session_id), true},
         {"config",
          [&](const Value& v) -> Status {
            // An explicit null leaves config empty instead of being decoded as a SessionConfig.
            if (v.kind == Value::Kind::Null) return {};
            auto r = decode_session_config(v);
            if (!r) return r.error();
            m.config = std::move(*r);
            return {};
          },
          true},
         {"protocol_version", unsigned_into(m.protocol_version, "u32")}});
    return finish<ClientMessage>(std::move(status), std::move(m));
  }
  if (name == "window_list") {
    client::WindowList m;
    auto status = json::decode_object(value, "struct variant ClientMessage::WindowList",
                                      {{"windows", windows_into(m.windows)}});
    return finish<ClientMessage>(std::move(status), std::move(m));
  }
  if (name == "join_session") {
    client::JoinSession m;
    auto status = json::decode_object(value, "struct variant ClientMessage::JoinSession",
                                      {{"session_id", uuid_into(m.session_id)},
                                       {"password", optional_string_into(m.password), true}});
    return finish<ClientMessage>(std::move(status), std::move(m));
  }
  // Variants without data return at once, without decode_object, so any extra members next to
  // "type" are not checked.
  if (name == "leave_session") return ClientMessage{client::LeaveSession{}};
  if (name == "relay") {
    client::Relay m;
    auto status = json::decode_object(value, "struct variant ClientMessage::Relay",
                                      {{"to", uuid_into(m.to)}, {"payload", payload_into(m.payload)}});
    return finish<ClientMessage>(std::move(status), std::move(m));
  }
  if (name == "ping") return ClientMessage{client::Ping{}};
  if (name == "kick_client") {
    client::KickClient m;
    auto status = json::decode_object(value, "struct variant ClientMessage::KickClient",
                                      {{"client_id", uuid_into(m.client_id)},
                                       {"reason", optional_string_into(m.reason), true}});
    return finish<ClientMessage>(std::move(status), std::move(m));
  }
  if (name == "get_session_status") return ClientMessage{client::GetSessionStatus{}};
  return json::unknown_variant(name, kClientMessageNames);
}

Result<ServerMessage> decode_server_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const Value& value = *parsed;
  auto tag = message_tag(value, "internally tagged enum ServerMessage");
  if (!tag) return tag.error();
  const std::string& name = *tag;

  if (name == "registered") {
    server::Registered m;
    auto status = json::decode_object(value, "struct variant ServerMessage::Registered",
                                      {{"client_id", uuid_into(m.client_id)},
                                       {"session_id", uuid_into(m.session_id)}});
    return finish<ServerMessage>(std::move(status), std::move(m));
  }
  // Both peer variants decode the same single field into a local UUID. The tag is checked again
  // afterwards to choose which alternative to build.
  if (name == "peer_joined" || name == "peer_left") {
    types::Uuid peer;
    auto status = json::decode_object(value, "struct variant ServerMessage::PeerJoined",
                                      {{"peer_id", uuid_into(peer)}});
    if (!status) return status.error();
    if (name == "peer_joined") return ServerMessage{server::PeerJoined{peer}};
    return ServerMessage{server::PeerLeft{peer}};
  }
  if (name == "window_list") {
    server::WindowList m;
    auto status = json::decode_object(value, "struct variant ServerMessage::WindowList",
                                      {{"windows", windows_into(m.windows)}});
    return finish<ServerMessage>(std::move(status), std::move(m));
  }
  if (name == "relay") {
    server::Relay m;
    auto status = json::decode_object(value, "struct variant ServerMessage::Relay",
                                      {{"from", uuid_into(m.from)}, {"payload", payload_into(m.payload)}});
    return finish<ServerMessage>(std::move(status), std::move(m));
  }
  if (name == "error") {
    server::Error m;
    auto status = json::decode_object(
        value, "struct variant ServerMessage::Error",
        {{"code",
          [&](const Value& v) -> Status {
            auto r = decode_enum<ErrorCode>(v, kErrorCodeNames);
            if (!r) return r.error();
            m.code = *r;
            return {};
          }},
         {"message", string_into(m.message)}});
    return finish<ServerMessage>(std::move(status), std::move(m));
  }
  if (name == "pong") return ServerMessage{server::Pong{}};
  if (name == "kicked") {
    server::Kicked m;
    auto status = json::decode_object(value, "struct variant ServerMessage::Kicked",
                                      {{"reason", optional_string_into(m.reason), true}});
    return finish<ServerMessage>(std::move(status), std::move(m));
  }
  // client_count is limited to the u64 range but max_clients only to u32, matching the member
  // widths decode_object is told to enforce.
  if (name == "session_status") {
    server::SessionStatus m;
    auto status = json::decode_object(
        value, "struct variant ServerMessage::SessionStatus",
        {{"session_id", uuid_into(m.session_id)},
         {"client_count", unsigned_into(m.client_count, "u64")},
         {"max_clients", unsigned_into(m.max_clients, "u32")},
         {"expires_in_secs", unsigned_into(m.expires_in_secs, "u64")},
         {"password_protected", bool_into(m.password_protected)}});
    return finish<ServerMessage>(std::move(status), std::move(m));
  }
  return json::unknown_variant(name, kServerMessageNames);
}

// Returns the SHA-256 digest as lowercase hex, so the result is 64 characters and the same input
// always gives the same string.
std::string hash_password(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first, so a digest byte 0xa3 becomes "a" then "3".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace vantrel_shared::protocol
