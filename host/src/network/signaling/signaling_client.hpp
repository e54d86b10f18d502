// Keeps the host registered with the signaling server: one background task connects over
// WebSocket (ws or wss), registers a session, pings every 30 s, turns server messages into
// events, sends what the session queues, and reconnects with jittered exponential back-off
// whenever a connection ends, whether dropped or closed by the server. It gives up only on a
// stop request or when the server refuses the registration itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"
#include "vantrel/core/task_clock.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host::network {

using vantrel::Result;
using vantrel::Status;
using vantrel::async::awaitable;
using vantrel_shared::types::ClientId;
using vantrel_shared::types::SessionId;
using vantrel_shared::types::WindowInfo;

namespace signaling_event {
struct Registered {
  SessionId session_id;
};
struct PeerJoined {
  ClientId peer_id;
};
struct PeerLeft {
  ClientId peer_id;
};
struct Relay {
  ClientId from;
  nlohmann::json payload;
};
struct Reconnecting {
  std::uint32_t attempt;
};
struct Reconnected {
  SessionId session_id;
};
// The task has ended. `refusal` holds the server's reason when it refused the registration,
// which makes retrying pointless; it is empty after a stop request.
struct Disconnected {
  std::optional<std::string> refusal;
};
struct Error {
  std::string message;
};
}  // namespace signaling_event

using SignalingEvent =
    std::variant<signaling_event::Registered, signaling_event::PeerJoined,
                 signaling_event::PeerLeft, signaling_event::Relay,
                 signaling_event::Reconnecting, signaling_event::Reconnected,
                 signaling_event::Disconnected, signaling_event::Error>;

inline constexpr std::size_t kSignalingQueueCapacity = 32;

struct SignalingClientOptions {
  // Application-level pings while connected; the first goes out one interval after registering.
  std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
  // The clock of the reconnection back-off (tests walk long outages on a manual clock).
  std::shared_ptr<vantrel::async::TaskClock> clock = std::make_shared<vantrel::async::RealClock>();
};

// Binds queued messages to something that may go away (a client's connection): once `revoke`d,
// the messages still queued under it are dropped instead of sent. A scope also belongs to one
// registration (`SignalingClient::registrations` when it was made): every registration opens a
// new session, so its messages are dropped once the client has registered again.
class MessageScope {
 public:
  explicit MessageScope(std::uint64_t registration)
      : registration_(registration), revoked_(std::make_shared<std::atomic<bool>>(false)) {}
  std::uint64_t registration() const { return registration_; }
  void revoke() const { revoked_->store(true); }
  bool revoked() const { return revoked_->load(); }

 private:
  std::uint64_t registration_;
  std::shared_ptr<std::atomic<bool>> revoked_;
};

class SignalingClient {
 public:
  // Validates and normalizes the URL (http becomes ws, https becomes wss), starts the
  // background task on `executor` and returns at once. Errors: the URL parser's, "Unsupported
  // URL scheme: {}. Use ws://, wss://, http://, or https://", "Invalid URL: ..." for a malformed one.
  static Result<std::unique_ptr<SignalingClient>> connect(vantrel::async::Executor executor,
                                                          std::string url,
                                                          std::optional<std::string> password);
  static Result<std::unique_ptr<SignalingClient>> connect(vantrel::async::Executor executor,
                                                          std::string url,
                                                          std::optional<std::string> password,
                                                          SignalingClientOptions options);

  // Sets the shutdown flag.
  virtual ~SignalingClient() = default;

  // How many registrations the client has sent so far (each one opens a new session).
  virtual std::uint64_t registrations() const = 0;

  // The next event; nothing once the task has ended and every event has been taken.
  virtual awaitable<std::optional<SignalingEvent>> next_event() = 0;
  // Queue a message for the server, waiting while 32 are queued. Error "channel closed" once
  // the task has ended.
  virtual awaitable<Status> send_window_list(std::vector<WindowInfo> windows) = 0;
  virtual awaitable<Status> relay(ClientId to, nlohmann::json payload) = 0;
  // As above; the message is dropped, not sent, if `scope` is revoked before it goes out.
  virtual awaitable<Status> relay(ClientId to, nlohmann::json payload, MessageScope scope) = 0;
  // Asks the server to remove a client from the session, with a reason it shows the client.
  virtual awaitable<Status> kick_client(ClientId client, std::optional<std::string> reason) = 0;
  // Asks the task to close the connection and end; it ends with a Disconnected event. The
  // task's current wait (connecting, back-off, or waiting for traffic) is woken so the request
  // is seen at once.
  virtual void stop() = 0;
};

}  // namespace vantrel_host::network
