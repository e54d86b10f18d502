// The signaling protocol: JSON text frames between a participant and the signaling server.
// `ClientMessage` goes to the server, `ServerMessage` comes from it. Both directions of both are
// here so that the host, the server and the test tools speak one format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/core/result.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_shared::protocol {

using types::ClientId;
using types::SessionId;
using types::WindowInfo;
using vantrel::Error;
using vantrel::Result;

inline constexpr std::uint32_t kProtocolVersion = 1;

enum class ClientType : std::uint8_t { Host, Remote };
std::string_view json_name(ClientType type);

struct SessionConfig {
  std::optional<std::string> name;
  std::optional<std::string> password_hash;
  std::uint32_t max_clients = 10;
  std::uint64_t timeout_secs = 0;
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

enum class ErrorCode : std::uint8_t {
  SessionNotFound,
  SessionFull,
  SessionExpired,
  Unauthorized,
  InvalidMessage,
  InvalidInput,
  InternalError,
  PasswordRequired,
  InvalidPassword,
  RateLimited,
  ServerShutdown,
  VersionMismatch,
};
// The JSON spelling, which is also the display text ("session_not_found", ...).
std::string_view json_name(ErrorCode code);

namespace client {
struct Register {
  ClientType client_type = ClientType::Host;
  std::optional<SessionId> session_id;
  std::optional<SessionConfig> config;
  std::uint32_t protocol_version = kProtocolVersion;
};
struct WindowList {
  std::vector<WindowInfo> windows;
};
struct JoinSession {
  SessionId session_id;
  std::optional<std::string> password;
};
struct LeaveSession {};
struct Relay {
  ClientId to;
  nlohmann::json payload;
};
struct Ping {};
struct KickClient {
  ClientId client_id;
  std::optional<std::string> reason;
};
struct GetSessionStatus {};
}  // namespace client

using ClientMessage = std::variant<client::Register, client::WindowList, client::JoinSession,
                                   client::LeaveSession, client::Relay, client::Ping,
                                   client::KickClient, client::GetSessionStatus>;

namespace server {
struct Registered {
  ClientId client_id;
  SessionId session_id;
};
struct PeerJoined {
  ClientId peer_id;
};
struct PeerLeft {
  ClientId peer_id;
};
struct WindowList {
  std::vector<WindowInfo> windows;
};
struct Relay {
  ClientId from;
  nlohmann::json payload;
};
struct Error {
  ErrorCode code = ErrorCode::InternalError;
  std::string message;
};
struct Pong {};
struct Kicked {
  std::optional<std::string> reason;
};
struct SessionStatus {
  SessionId session_id;
  std::uint64_t client_count = 0;
  std::uint32_t max_clients = 0;
  std::uint64_t expires_in_secs = 0;
  bool password_protected = false;
};
}  // namespace server

using ServerMessage =
    std::variant<server::Registered, server::PeerJoined, server::PeerLeft, server::WindowList,
                 server::Relay, server::Error, server::Pong, server::Kicked, server::SessionStatus>;

// The "type" tag of a message.
std::string_view type_name(const ClientMessage& message);
std::string_view type_name(const ServerMessage& message);

// Compact JSON, "type" first, then the fields in declaration order; absent optionals as null.
Result<std::string> encode(const ClientMessage& message);
Result<std::string> encode(const ServerMessage& message);

// Decodes the text of one WebSocket text frame. Unknown keys are skipped; missing, duplicate or
// ill-typed fields, unknown tags and trailing characters are errors.
Result<ClientMessage> decode_client_message(std::string_view text);
Result<ServerMessage> decode_server_message(std::string_view text);

// SHA-256 of the password's UTF-8 bytes as 64 lower-case hexadecimal characters.
std::string hash_password(std::string_view password);

}  // namespace vantrel_shared::protocol
