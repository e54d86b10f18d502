/*
 * Keeps a map of connected clients and a map of sessions, both guarded by one mutex that each
 * public method touching them takes. A host creates a session by registering. A remote joins one
 * by id after the password throttle, capacity and join-rate checks. `handle` sends each decoded
 * message to an `on_*` method while holding the lock, but relay and window-list messages are
 * encoded into `Prepared` values before the lock is taken. A client's `role` and `session` must
 * agree with its session's `host` and `remotes`, so `detach_remote` and `end_session` reset both
 * sides together.
 */
#include "session_registry.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "json_cost.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_signaling {
namespace {

namespace server = protocol::server;
using protocol::ErrorCode;
const vantrel::log::Logger kLog{"vantrel_signaling"};

// Longest session lifetime honoured, so that adding it to the clock cannot overflow.
constexpr std::chrono::seconds kMaxSessionLifetime = std::chrono::hours(24 * 365 * 100);

// Accepts exactly 64 hex digits of either case; `on_register` refuses any other `password_hash`
// before storing it.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Only 'A' to 'F' need lowering because the input has passed `is_sha256_hex`, e.g. "AbF0" becomes
// "abf0". The stored hash is then compared byte for byte, whatever case the host sent.
std::string to_lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Whether `password` hashes to `stored_hash`, compared in constant time.
bool password_matches(std::string_view password, const std::string& stored_hash) {
  // The length check comes first because `CRYPTO_memcmp` compares a fixed number of bytes; the
  // timing is constant only across hashes of equal length.
  const std::string given = protocol::hash_password(password);
  return given.size() == stored_hash.size() &&
         CRYPTO_memcmp(given.data(), stored_hash.data(), given.size()) == 0;
}

// A message that fails to encode becomes an internal-error text, so every caller always has
// something to send.
std::string encode_or_internal_error(const protocol::ServerMessage& message) {
  auto text = protocol::encode(message);
  if (text) return std::move(*text);
  return error_message_text(ErrorCode::InternalError, "Failed to encode a message");
}

// Error texts may quote what a client sent; they never carry more than a short excerpt of it.
constexpr std::size_t kMaxErrorTextBytes = 200;

// Rounds up, so a 1.2 s wait is reported as "2" and a client that obeys never retries too early.
std::string seconds_text(std::chrono::steady_clock::duration wait) {
  return fmt::format("{}", std::chrono::ceil<std::chrono::seconds>(wait).count());
}

}  // namespace

// The message is cut to at most `kMaxErrorTextBytes` by `excerpt` before encoding, because it may
// quote client input.
std::string error_message_text(ErrorCode code, std::string_view message) {
  return encode_or_internal_error(server::Error{code, excerpt(message, kMaxErrorTextBytes)});
}

// The throttle keeps per-session and per-address backoff and bounds the addresses it tracks by
// `max_tracked_addresses`.
SessionRegistry::SessionRegistry(RegistrySettings settings, std::shared_ptr<EventTally> tally)
    : settings_(settings),
      tally_(std::move(tally)),
      password_throttle_(settings.session_password_backoff, settings.address_password_backoff,
                         settings.max_tracked_addresses) {}

bool SessionRegistry::add_client(const ClientId& id, std::shared_ptr<ClientLink> link, std::string address) {
  std::lock_guard lock(mutex_);
  // `emplace` never overwrites: a duplicate id leaves the existing client untouched and returns
  // false. A new client starts with no role and no session.
  return clients_.emplace(id, Client{std::move(link), Role::None, std::nullopt, std::move(address)}).second;
}

bool SessionRegistry::is_member(const SessionId& session_id, const ClientId& client_id) const {
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) return false;
  // Linear scan of `remotes`, which is bounded by the session's `max_clients`.
  return session->second.host == client_id ||
         std::find(session->second.remotes.begin(), session->second.remotes.end(), client_id) !=
             session->second.remotes.end();
}

// The client entry is erased last because `detach_remote` and `end_session` still read and reset
// it. A client with no role is simply erased.
void SessionRegistry::remove_client(const ClientId& id) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  if (client.role == Role::Remote) {
    kLog.info("Remote {} disconnected", id);
    detach_remote(id, client);
  } else if (client.role == Role::Host && client.session) {
    kLog.info("Host {} disconnected", id);
    end_session(*client.session, "The host ended the session");
  }
  clients_.erase(id);
}

void SessionRegistry::handle(const ClientId& from, protocol::ClientMessage message, std::size_t wire_bytes) {
  // The messages whose size the sender chooses are encoded for their receivers before the lock
  // is taken, so that one client's large message does not hold up every other session.
  Prepared prepared;
  if (auto* relay = std::get_if<protocol::client::Relay>(&message)) {
    // An oversized relay is not encoded at all; `prepared` stays empty and `on_relay` reports the
    // size limit. With the default `wire_bytes` of 0 this check always passes.
    if (wire_bytes <= settings_.limits.max_relay_bytes) {
      // The payload is moved out of `message`, so `on_relay` reads only `m.to` afterwards.
      prepared = protocol::encode(server::Relay{from, std::move(relay->payload)});
    }
  } else if (auto* list = std::get_if<protocol::client::WindowList>(&message)) {
    prepared = protocol::encode(server::WindowList{std::move(list->windows)});
  }
  std::lock_guard lock(mutex_);
  auto it = clients_.find(from);
  // A client already removed, or never added, gets no reply, and the encoding done above is
  // dropped.
  if (it == clients_.end()) return;
  Client& client = it->second;
  std::visit(
      [&](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        namespace client_msg = protocol::client;
        if constexpr (std::is_same_v<T, client_msg::Register>) {
          on_register(from, client, m);
        } else if constexpr (std::is_same_v<T, client_msg::JoinSession>) {
          on_join(from, client, m);
        } else if constexpr (std::is_same_v<T, client_msg::LeaveSession>) {
          on_leave(from, client);
        } else if constexpr (std::is_same_v<T, client_msg::WindowList>) {
          on_window_list(client, std::move(prepared));
        } else if constexpr (std::is_same_v<T, client_msg::Relay>) {
          on_relay(client, m.to, std::move(prepared), wire_bytes);
        } else if constexpr (std::is_same_v<T, client_msg::Ping>) {
          send(client, server::Pong{});
        } else if constexpr (std::is_same_v<T, client_msg::KickClient>) {
          on_kick(from, client, m);
        } else {
          // Any new `ClientMessage` alternative fails this assertion until it is given a branch
          // above.
          static_assert(std::is_same_v<T, client_msg::GetSessionStatus>);
          on_status(client);
        }
      },
      std::move(message));
}

void SessionRegistry::on_register(const ClientId& from, Client& client,
                                  const protocol::client::Register& m) {
  if (m.protocol_version != protocol::kProtocolVersion) {
    send_error(client, ErrorCode::VersionMismatch,
               fmt::format("Protocol version {} is not supported; this server speaks version {}",
                           m.protocol_version, protocol::kProtocolVersion));
    return;
  }
  if (client.role != Role::None) {
    send_error(client, ErrorCode::InvalidInput, "Already registered");
    return;
  }
  // Only hosts register; remotes get their role through `on_join`.
  if (m.client_type == protocol::ClientType::Remote) {
    send_error(client, ErrorCode::InvalidInput,
               "Remote clients register by sending join_session");
    return;
  }

  // The session is fully built before it goes into `sessions_`, so no half-made entry is ever
  // visible.
  Session session;
  session.host = from;
  session.max_clients = settings_.default_max_clients;
  std::chrono::seconds lifetime = settings_.default_session_lifetime;
  if (m.config) {
    if (m.config->password_hash && !is_sha256_hex(*m.config->password_hash)) {
      send_error(client, ErrorCode::InvalidInput,
                 "password_hash must be 64 hexadecimal characters (SHA-256)");
      return;
    }
    session.name = m.config->name;
    if (m.config->password_hash) session.password_hash = to_lower_ascii(*m.config->password_hash);
    // Zero means "use the default", both here and for `timeout_secs`.
    if (m.config->max_clients != 0) session.max_clients = m.config->max_clients;
    // Clamped to `kMaxSessionLifetime`, which is 3,153,600,000 s, so `timeout_secs` = UINT64_MAX
    // cannot overflow `now + lifetime` or the `int64_t` cast.
    if (m.config->timeout_secs != 0) {
      lifetime = std::chrono::seconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(m.config->timeout_secs, kMaxSessionLifetime.count())));
    }
  }
  const auto now = Clock::now();
  session.expires_at = now + lifetime;
  const ServerLimits& limits = settings_.limits;
  session.inbound_messages = TokenBucket(limits.session_messages_per_second, limits.session_burst, now);
  session.inbound_bytes = TokenBucket(limits.session_bytes_per_second, limits.session_byte_burst, now);
  session.joins = TokenBucket(limits.session_joins_per_second, limits.session_join_burst, now);
  // Draws again until the id is unused in `sessions_`.
  do {
    session.id = SessionId::random();
  } while (sessions_.contains(session.id));

  client.role = Role::Host;
  client.session = session.id;
  kLog.info("Session {} created by host {} (password protected: {}, max clients: {}, lifetime: {}s)",
            session.id, from, session.password_hash ? "yes" : "no", session.max_clients,
            lifetime.count());
  // The reply and the role change come before the insert, but the lock is held, so no other
  // message sees the gap.
  send(client, server::Registered{from, session.id});
  client.link->set_role(ClientRole::Host, 0);
  sessions_.emplace(session.id, std::move(session));
}

void SessionRegistry::on_join(const ClientId& from, Client& client,
                              const protocol::client::JoinSession& m) {
  // Checks run in this order: role, session exists, not expired, password, capacity, join rate.
  // Expired sessions are only refused here and stay in the map.
  if (client.role != Role::None) {
    send_error(client, ErrorCode::InvalidInput, "Already registered");
    return;
  }
  // Refusals are counted, not logged one by one: someone guessing would fill the log.
  auto refuse = [&](ErrorCode code, std::string_view message, std::string what) {
    tally_->add(std::move(what));
    send_error(client, code, message);
  };
  auto it = sessions_.find(m.session_id);
  if (it == sessions_.end()) {
    return refuse(ErrorCode::SessionNotFound, "Session not found", "joins refused: session not found");
  }
  Session& session = it->second;
  const auto now = Clock::now();
  if (now >= session.expires_at) {
    return refuse(ErrorCode::SessionExpired, "Session expired",
                  fmt::format("joins refused: session {} expired", session.id));
  }
  if (session.password_hash) {
    if (!m.password) {
      return refuse(ErrorCode::PasswordRequired, "This session requires a password",
                    fmt::format("joins without a password refused by session {}", session.id));
    }
    // While a wait runs the password is not even looked at, so guessing gains nothing.
    if (const auto wait = password_throttle_.wait(session.id, client.address, now); wait > Clock::duration::zero()) {
      return refuse(ErrorCode::RateLimited,
                    fmt::format("Too many wrong passwords; try again in {}s", seconds_text(wait)),
                    fmt::format("passwords refused unchecked after wrong ones for session {} (from {})",
                                session.id, client.address));
    }
    if (!password_matches(*m.password, *session.password_hash)) {
      // A failure is recorded against both the session and the client's address.
      password_throttle_.failed(session.id, client.address, now);
      return refuse(ErrorCode::InvalidPassword, "Invalid password",
                    fmt::format("wrong passwords for session {} (from {})", session.id, client.address));
    }
    // On success only the address is passed to the throttle.
    password_throttle_.succeeded(client.address);
  }
  // `max_clients` counts remotes only, not the host. With 10, the eleventh remote is refused.
  if (session.remotes.size() >= session.max_clients) {
    return refuse(ErrorCode::SessionFull, "Session is full", fmt::format("joins refused: session {} full", session.id));
  }
  // A join makes the host set up a peer connection.
  if (!session.joins.take(1, now)) {
    return refuse(ErrorCode::RateLimited, "Too many clients are joining this session; try again shortly",
                  fmt::format("joins refused: session {} busy", session.id));
  }

  // The joining remote receives Registered, then the host's PeerJoined, then the cached window
  // list, which was already encoded. The host then hears of the remote, and its limits grow with
  // the new remote count.
  client.role = Role::Remote;
  client.session = session.id;
  session.remotes.push_back(from);
  kLog.info("Remote {} joined session {}", from, session.id);
  client.link->set_role(ClientRole::Remote, 0);
  send(client, server::Registered{from, session.id});
  send(client, server::PeerJoined{session.host});
  if (session.window_list) client.link->send(*session.window_list);
  if (auto host = clients_.find(session.host); host != clients_.end()) {
    send(host->second, server::PeerJoined{from});
  }
  update_host_limits(session);
}

// A remote that leaves keeps its connection and may join again, since its role returns to None. A
// host that leaves ends the whole session.
void SessionRegistry::on_leave(const ClientId& from, Client& client) {
  if (client.role == Role::Remote) {
    kLog.info("Remote {} left its session", from);
    detach_remote(from, client);
  } else if (client.role == Role::Host && client.session) {
    kLog.info("Host {} left session {}", from, *client.session);
    end_session(*client.session, "The host ended the session");
  } else {
    send_error(client, ErrorCode::Unauthorized, "Not in a session");
  }
}

void SessionRegistry::on_window_list(Client& client, Prepared list) {
  Session* session = client.role == Role::Host ? session_of(client) : nullptr;
  if (session == nullptr) {
    send_error(client, ErrorCode::Unauthorized, "Only a session's host may send a window list");
    return;
  }
  // The encoder's error, if any, is reported to the host, and the previous window list stays
  // cached.
  if (!list || !*list) {
    send_error(client, ErrorCode::InvalidInput, list ? list->error().message() : "No window list");
    return;
  }
  // The list is cached so that remotes joining later get it in `on_join`.
  session->window_list = std::move(**list);
  for (const ClientId& remote : session->remotes) {
    // Remotes whose client entry is already gone are skipped.
    if (auto it = clients_.find(remote); it != clients_.end()) it->second.link->send(*session->window_list);
  }
}

void SessionRegistry::on_relay(Client& client, const ClientId& to, Prepared text,
                               std::size_t wire_bytes) {
  Session* session = session_of(client);
  // A host may relay only to one of its remotes, and a remote only to its host. Any other target,
  // or a sender without a session, gets the same error.
  const bool to_remote =
      session != nullptr && client.role == Role::Host &&
      std::find(session->remotes.begin(), session->remotes.end(), to) != session->remotes.end();
  const bool to_host = session != nullptr && client.role == Role::Remote && to == session->host;
  auto target = to_remote || to_host ? clients_.find(to) : clients_.end();
  if (target == clients_.end()) {
    send_error(client, ErrorCode::InvalidInput, "Relay target is not a peer in your session");
    return;
  }
  // Checked after the target, so a relay to a non-peer reports the target error even when it is
  // also too large.
  if (wire_bytes > settings_.limits.max_relay_bytes) {
    send_error(client, ErrorCode::InvalidInput,
               fmt::format("Relay messages are limited to {} bytes", settings_.limits.max_relay_bytes));
    return;
  }
  if (!text || !*text) {
    send_error(client, ErrorCode::InvalidInput, text ? text->error().message() : "Relay not encoded");
    return;
  }
  // Traffic from host to remote bypasses the session's buckets and uses `send` rather than
  // `offer`.
  if (to_remote) {
    // A remote that does not read what its host sends it is dropped.
    target->second.link->send(std::move(**text));
    return;
  }
  // Toward the host: what all remotes together may ask, and never so much that the host would
  // be dropped for it. The sender is told; its own flood limits deal with it if it goes on.
  const auto now = Clock::now();
  // A message token is taken first, then byte tokens. If the bytes are refused, the message token
  // is returned, so a relay refused here costs the session nothing.
  if (!session->inbound_messages.take(1, now)) {
    send_error(client, ErrorCode::RateLimited, "The session's host gets too many messages; slow down");
    return;
  }
  if (!session->inbound_bytes.take(static_cast<double>(wire_bytes), now)) {
    session->inbound_messages.give_back(1);
    send_error(client, ErrorCode::RateLimited, "The session's host gets too much data; slow down");
    return;
  }
  // `offer` may refuse; the sender is then told the host is busy.
  if (!target->second.link->offer(std::move(**text))) {
    send_error(client, ErrorCode::RateLimited, "The host is busy; try again shortly");
  }
}

void SessionRegistry::on_kick(const ClientId& from, Client& client,
                              const protocol::client::KickClient& m) {
  // Only a host with a live session may kick, and only its own remotes.
  Session* session = client.role == Role::Host ? session_of(client) : nullptr;
  if (session == nullptr) {
    send_error(client, ErrorCode::Unauthorized, "Only a session's host may kick clients");
    return;
  }
  const bool member =
      std::find(session->remotes.begin(), session->remotes.end(), m.client_id) != session->remotes.end();
  auto target = member ? clients_.find(m.client_id) : clients_.end();
  if (target == clients_.end()) {
    send_error(client, ErrorCode::InvalidInput, "No such client in your session");
    return;
  }
  kLog.info("Host {} kicked {} from session {}", from, m.client_id, session->id);
  Client& remote = target->second;
  // Kicked is sent before the close, then `detach_remote` tells the host PeerLeft and lowers its
  // limits.
  send(remote, server::Kicked{m.reason});
  remote.link->close(kCloseNormal, "kicked");
  detach_remote(m.client_id, remote);
}

void SessionRegistry::on_status(Client& client) {
  Session* session = session_of(client);
  if (session == nullptr) {
    send_error(client, ErrorCode::Unauthorized, "Not in a session");
    return;
  }
  // Hosts and remotes may both ask. The remaining time is rounded up and becomes 0 once passed,
  // e.g. 2.1 s is reported as 3.
  const auto remaining = session->expires_at - Clock::now();
  const auto expires_in =
      remaining <= Clock::duration::zero() ? 0 : std::chrono::ceil<std::chrono::seconds>(remaining).count();
  send(client, server::SessionStatus{session->id, session->remotes.size(), session->max_clients,
                                     static_cast<std::uint64_t>(expires_in),
                                     session->password_hash.has_value()});
}

void SessionRegistry::detach_remote(const ClientId& remote_id, Client& remote) {
  // The session is looked up before `remote.session` is reset, because `session_of` reads that
  // field.
  Session* session = session_of(remote);
  remote.role = Role::None;
  remote.session.reset();
  remote.link->set_role(ClientRole::None, 0);
  if (session == nullptr) return;
  // `std::erase` removes every occurrence of the id.
  std::erase(session->remotes, remote_id);
  if (auto host = clients_.find(session->host); host != clients_.end()) {
    send(host->second, server::PeerLeft{remote_id});
  }
  update_host_limits(*session);
}

// Passes the current remote count to the host's link; a missing host entry is skipped.
void SessionRegistry::update_host_limits(const Session& session) {
  if (auto host = clients_.find(session.host); host != clients_.end()) {
    host->second.link->set_role(ClientRole::Host, session.remotes.size());
  }
}

void SessionRegistry::end_session(const SessionId& id, std::string_view reason) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // The session is moved out and erased first, so nothing can find it by id during teardown, and
  // its throttle entries are dropped.
  Session session = std::move(it->second);
  sessions_.erase(it);
  password_throttle_.forget_session(id);
  // The host's state is reset but it is neither messaged nor closed.
  if (auto host = clients_.find(session.host); host != clients_.end()) {
    host->second.role = Role::None;
    host->second.session.reset();
    host->second.link->set_role(ClientRole::None, 0);
  }
  // Remote entries stay in `clients_` with no role until their own `remove_client`, which then has
  // nothing more to undo.
  for (const ClientId& remote_id : session.remotes) {
    auto remote = clients_.find(remote_id);
    if (remote == clients_.end()) continue;
    remote->second.role = Role::None;
    remote->second.session.reset();
    send(remote->second, server::Kicked{std::string(reason)});
    remote->second.link->close(kCloseNormal, "session ended");
  }
  kLog.info("Session {} ended", id);
}

void SessionRegistry::shutdown() {
  std::lock_guard lock(mutex_);
  // The notice is encoded once and the same text goes to every client. Sessions and clients stay
  // in the maps.
  const std::string notice = error_message_text(ErrorCode::ServerShutdown, "The server is shutting down");
  for (auto& [id, client] : clients_) {
    client.link->send(notice);
    client.link->close(kCloseGoingAway, "server shutdown");
  }
}

// Nothing is sent and no link is closed.
void SessionRegistry::clear() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
  clients_.clear();
}

std::size_t SessionRegistry::client_count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::size_t SessionRegistry::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void SessionRegistry::send(Client& client, const protocol::ServerMessage& message) {
  // A message that fails to encode reaches the client as an internal-error message instead.
  client.link->send(encode_or_internal_error(message));
}

void SessionRegistry::send_error(Client& client, ErrorCode code, std::string_view message) {
  client.link->send(error_message_text(code, message));
}

// Returns null when the client has no session or its id is no longer in `sessions_`.
SessionRegistry::Session* SessionRegistry::session_of(const Client& client) {
  if (!client.session) return nullptr;
  auto it = sessions_.find(*client.session);
  return it == sessions_.end() ? nullptr : &it->second;
}

}  // namespace vantrel_signaling
