// Sessions and the clients in them: registration, admission, relay routing, kicks and status.
// Every operation is synchronous and thread-safe; clients are reached through `ClientLink`,
// whose operations never block.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client_link.hpp"
#include "vantrel/shared/protocol.hpp"

namespace vantrel_signaling {

namespace protocol = vantrel_shared::protocol;
using vantrel_shared::types::ClientId;
using vantrel_shared::types::SessionId;

struct RegistrySettings {
  // Lifetime of a session whose host asked for timeout_secs 0 (or sent no config).
  std::chrono::seconds default_session_lifetime = std::chrono::hours(24);
  // Remote clients admitted when the host asked for max_clients 0 (or sent no config).
  std::uint32_t default_max_clients = 10;
};

// The text of an "error" message.
std::string error_message_text(protocol::ErrorCode code, std::string_view message);

class SessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SessionRegistry(RegistrySettings settings = {});

  // A new connection under a fresh random id (false when the id is taken); the id is told to
  // the client when it registers or joins.
  bool add_client(const ClientId& id, std::shared_ptr<ClientLink> link);
  // A connection is gone: its session ends (host) or its host hears peer_left (remote).
  void remove_client(const ClientId& id);
  void handle(const ClientId& from, protocol::ClientMessage message);

  // Tells every client that the server shuts down and closes every connection.
  void shutdown();
  // Forgets every client and session without telling anyone.
  void clear();

  std::size_t client_count() const;
  std::size_t session_count() const;

 private:
  enum class Role { None, Host, Remote };
  struct Client {
    std::shared_ptr<ClientLink> link;
    Role role = Role::None;
    std::optional<SessionId> session;
  };
  struct Session {
    SessionId id;
    ClientId host;
    std::optional<std::string> name;
    std::optional<std::string> password_hash;  // lower-case hexadecimal SHA-256
    std::uint32_t max_clients = 0;
    Clock::time_point expires_at;
    std::vector<ClientId> remotes;  // in joining order
    std::optional<std::string> window_list;  // the host's latest, encoded for remotes
  };

  void on_register(const ClientId& from, Client& client, const protocol::client::Register& m);
  void on_join(const ClientId& from, Client& client, const protocol::client::JoinSession& m);
  void on_leave(const ClientId& from, Client& client);
  void on_window_list(const ClientId& from, Client& client, protocol::client::WindowList m);
  void on_relay(const ClientId& from, Client& client, protocol::client::Relay m);
  void on_kick(const ClientId& from, Client& client, const protocol::client::KickClient& m);
  void on_status(Client& client);

  // Removes a remote from its session and tells the host.
  void detach_remote(const ClientId& remote_id, Client& remote);
  // Ends a session: its remotes are kicked with `reason` and closed.
  void end_session(const SessionId& id, std::string_view reason);

  void send(Client& client, const protocol::ServerMessage& message);
  void send_error(Client& client, protocol::ErrorCode code, std::string_view message);
  Session* session_of(const Client& client);

  RegistrySettings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<ClientId, Client> clients_;
  std::unordered_map<SessionId, Session> sessions_;
};

}  // namespace vantrel_signaling
