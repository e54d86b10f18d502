// A client of Janus' WebSocket API ("janus-protocol"): one Janus session on one WebSocket,
// requests matched to their replies by transaction, a plugin request's asynchronous answer
// waited for past its acknowledgement, and the keepalive Janus needs within its session
// timeout. Everything, the reader and the keepalive included, runs on the strand of the
// coroutine that called `connect`; use the client only from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "network/signaling/websocket_connection.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::network::sfu {

// A plugin's answer: its "plugindata.data" and the JSEP (SDP) that came with it, if any.
struct PluginReply {
  nlohmann::json data;
  std::optional<nlohmann::json> jsep;
};

// How long a request may wait for its reply.
inline constexpr std::chrono::seconds kJanusRequestTimeout{15};
// Janus ends a session that sends nothing for 60 s (its default session_timeout).
inline constexpr std::chrono::seconds kJanusKeepaliveInterval{25};

// The error of a Janus reply (core "error" or a plugin's "error_code"), or nothing for a success.
std::optional<vantrel::Error> janus_error(const nlohmann::json& reply);

class JanusClient : public std::enable_shared_from_this<JanusClient> {
 public:
  // Opens the WebSocket, creates the Janus session and starts the reader and the keepalive.
  static vantrel::async::awaitable<vantrel::Result<std::shared_ptr<JanusClient>>> connect(std::string url);
  ~JanusClient();

  // Attaches a plugin handle ("janus.plugin.videoroom").
  vantrel::async::awaitable<vantrel::Result<std::uint64_t>> attach(std::string plugin);
  // A request to the plugin behind `handle`. Requests that the plugin answers later (join,
  // publish, configure, ...) are waited for past Janus' "ack".
  vantrel::async::awaitable<vantrel::Result<PluginReply>> message(std::uint64_t handle, nlohmann::json body,
                                                                 std::optional<nlohmann::json> jsep = {});
  // One local candidate (RTCIceCandidateInit JSON) for the handle's PeerConnection.
  vantrel::async::awaitable<vantrel::Status> trickle(std::uint64_t handle, nlohmann::json candidate);
  // Destroys the session (bounded) and closes the WebSocket.
  vantrel::async::awaitable<void> close();

  // False once the WebSocket ended or Janus dropped the session or a handle's PeerConnection.
  bool alive() const { return alive_; }
  // Why the client is no longer alive.
  const std::string& failure() const { return failure_; }
  std::uint64_t session_id() const { return session_id_; }

 private:
  explicit JanusClient(std::shared_ptr<WebSocketConnection> ws) : ws_(std::move(ws)) {}
  vantrel::async::awaitable<vantrel::Result<nlohmann::json>> call(nlohmann::json request, bool answered_later);
  vantrel::async::awaitable<void> read_loop(std::shared_ptr<JanusClient> keep_alive);
  vantrel::async::awaitable<void> keepalive_loop(std::shared_ptr<JanusClient> keep_alive);
  void dispatch(nlohmann::json message);
  void fail(std::string why);

  using Reply = vantrel::async::Channel<nlohmann::json>;
  struct Pending {
    std::shared_ptr<Reply> reply;
    bool answered_later = false;
  };

  std::shared_ptr<WebSocketConnection> ws_;
  vantrel::async::AsyncMutex write_mutex_;  // one WebSocket write at a time
  std::map<std::string, Pending> pending_;
  std::uint64_t next_transaction_ = 1;
  std::uint64_t session_id_ = 0;
  bool alive_ = true;
  bool closing_ = false;
  std::string failure_;
  std::shared_ptr<vantrel::async::asio::steady_timer> keepalive_timer_;
};

}  // namespace vantrel_host::network::sfu
