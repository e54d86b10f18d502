/*
 * Maps each server message alternative to an optional `SignalingEvent` with `std::visit` and `if
 * constexpr`. Registered, PeerJoined, PeerLeft, Relay and Error become events; Pong, Kicked,
 * SessionStatus and WindowList only log or yield nothing. The final branch's `static_assert` makes
 * any new alternative without its own branch fail to compile.
 */
#include "network/signaling/server_message_handler.hpp"

#include "vantrel/core/log.hpp"

namespace vantrel_host::network {
namespace {

namespace server = vantrel_shared::protocol::server;
const vantrel::log::Logger kLog{"vantrel_host::network::signaling"};

}  // namespace

std::optional<SignalingEvent> handle_server_message(vantrel_shared::protocol::ServerMessage message,
                                                    bool first_attempt) {
  return std::visit(
      [first_attempt](auto&& m) -> std::optional<SignalingEvent> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, server::Registered>) {
          // The same Registered message becomes Registered on the first attempt and Reconnected on
          // any later one.
          if (first_attempt) {
            kLog.info("Registered with session: {}", m.session_id);
            return signaling_event::Registered{m.session_id};
          }
          kLog.info("Reconnected with session: {}", m.session_id);
          return signaling_event::Reconnected{m.session_id};
        } else if constexpr (std::is_same_v<T, server::PeerJoined>) {
          kLog.info("Peer joined: {}", m.peer_id);
          return signaling_event::PeerJoined{m.peer_id};
        } else if constexpr (std::is_same_v<T, server::PeerLeft>) {
          kLog.info("Peer left: {}", m.peer_id);
          return signaling_event::PeerLeft{m.peer_id};
        } else if constexpr (std::is_same_v<T, server::Relay>) {
          // The payload is dumped only when debug logging is on. The replace handler substitutes
          // invalid UTF-8 instead of throwing.
          if (kLog.enabled(vantrel::log::Level::Debug)) {
            kLog.debug("Relay from {}: {}", m.from,
                       vantrel::log::excerpt(m.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
          }
          return signaling_event::Relay{m.from, std::move(m.payload)};
        } else if constexpr (std::is_same_v<T, server::Error>) {
          // Only an excerpt is logged, while the event carries the full message.
          kLog.error("Server error: {} - {}", vantrel_shared::protocol::json_name(m.code), vantrel::log::excerpt(m.message));
          return signaling_event::Error{std::move(m.message)};
        } else if constexpr (std::is_same_v<T, server::Pong>) {
          kLog.debug("Pong received");
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, server::Kicked>) {
          kLog.warn("Host received unexpected Kicked message");
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, server::SessionStatus>) {
          kLog.debug("Session {} status: {} clients, expires in {} seconds", m.session_id,
                     m.client_count, m.expires_in_secs);
          return std::nullopt;
        } else {
          // WindowList is the only alternative left, and the host ignores it.
          static_assert(std::is_same_v<T, server::WindowList>);
          return std::nullopt;
        }
      },
      std::move(message));
}

}  // namespace vantrel_host::network
