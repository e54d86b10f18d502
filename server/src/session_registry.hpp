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
#include "event_tally.hpp"
#include "password_throttle.hpp"
#include "server_limits.hpp"
#include "token_bucket.hpp"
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
  ServerLimits limits;
  // Wrong passwords: per session a few seconds at most (the right password of a member may have
  // to wait that long while someone guesses), per address up to a minute.
  BackoffSettings session_password_backoff{5, std::chrono::milliseconds(250), std::chrono::seconds(4),
                                           std::chrono::minutes(10)};
  BackoffSettings address_password_backoff{5, std::chrono::seconds(1), std::chrono::seconds(60),
                                           std::chrono::minutes(15)};
  std::size_t max_tracked_addresses = 65536;
};

// The text of an "error" message.
std::string error_message_text(protocol::ErrorCode code, std::string_view message);

class SessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // Events that are counted rather than logged one by one go to `tally`.
  explicit SessionRegistry(RegistrySettings settings = {},
                           std::shared_ptr<EventTally> tally = std::make_shared<EventTally>());

  // A new connection under a fresh random id (false when the id is taken); the id is told to
  // the client when it registers or joins. `address` is the client's, as connection caps count it.
  bool add_client(const ClientId& id, std::shared_ptr<ClientLink> link, std::string address = {});
  // A connection is gone: its session ends (host) or its host hears peer_left (remote).
  void remove_client(const ClientId& id);
  // One decoded message, `wire_bytes` long as it arrived.
  void handle(const ClientId& from, protocol::ClientMessage message, std::size_t wire_bytes = 0);

  // Whether `client` is the host or a remote of `session`.
  bool is_member(const SessionId& session, const ClientId& client) const;

  // Tells every client that the server shuts down and closes every connection.
  void shutdown();
  // Forgets every client and session without telling anyone.
  void clear();

  const ServerLimits& limits() const { return settings_.limits; }
  const std::shared_ptr<EventTally>& tally() const { return tally_; }
  std::size_t client_count() const;
  std::size_t session_count() const;

 private:
  enum class Role { None, Host, Remote };
  struct Client {
    std::shared_ptr<ClientLink> link;
    Role role = Role::None;
    std::optional<SessionId> session;
    std::string address;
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
    // What the remotes together send toward the host: relays and joins.
    TokenBucket inbound_messages;
    TokenBucket inbound_bytes;
    TokenBucket joins;
  };
  // A relay or window list, encoded for its receivers before the registry's lock is taken.
  using Prepared = std::optional<vantrel::Result<std::string>>;

  void on_register(const ClientId& from, Client& client, const protocol::client::Register& m);
  void on_join(const ClientId& from, Client& client, const protocol::client::JoinSession& m);
  void on_leave(const ClientId& from, Client& client);
  void on_window_list(Client& client, Prepared list);
  void on_relay(Client& client, const ClientId& to, Prepared text, std::size_t wire_bytes);
  void on_kick(const ClientId& from, Client& client, const protocol::client::KickClient& m);
  void on_status(Client& client);

  // Removes a remote from its session and tells the host.
  void detach_remote(const ClientId& remote_id, Client& remote);
  // Ends a session: its remotes are kicked with `reason` and closed.
  void end_session(const SessionId& id, std::string_view reason);

  void send(Client& client, const protocol::ServerMessage& message);
  void send_error(Client& client, protocol::ErrorCode code, std::string_view message);
  Session* session_of(const Client& client);
  // The host's limits follow its number of remotes.
  void update_host_limits(const Session& session);

  RegistrySettings settings_;
  std::shared_ptr<EventTally> tally_;
  mutable std::mutex mutex_;
  PasswordThrottle password_throttle_;
  std::unordered_map<ClientId, Client> clients_;
  std::unordered_map<SessionId, Session> sessions_;
};

}  // namespace vantrel_signaling
