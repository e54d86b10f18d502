#include "network/signaling/signaling_client.hpp"

#include <atomic>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "network/signaling/reconnect_backoff.hpp"
#include "network/signaling/server_message_handler.hpp"
#include "network/signaling/server_url.hpp"
#include "network/signaling/websocket_connection.hpp"
#include "vantrel/core/log.hpp"
#include "vantrel/shared/protocol.hpp"

namespace vantrel_host::network {
namespace {

namespace asio = boost::asio;
namespace protocol = vantrel_shared::protocol;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using vantrel::Error;
using vantrel::async::Channel;
using vantrel::async::Clock;
using vantrel::async::error_code;
using vantrel::async::PeriodicTick;
using namespace std::chrono_literals;

const vantrel::log::Logger kLog{"vantrel_host::network::signaling"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After a stop request, how long a connected session keeps serving its other sources before it
// closes the connection.
constexpr auto kShutdownGrace = 100ms;
constexpr std::uint32_t kMaxClientsRequested = 10;

// Rules for the channels below, which work around two traits of Asio 1.81's channels:
// - a receive that is cancelled (as the losers of every multi-way wait are) leaves a buffered
//   channel unable to buffer: later sends wait for a receiver and try_send fails. Every wait
//   that may be cancelled is therefore on a channel without a buffer; the buffered queues are
//   drained by pumps whose receives are not cancelled while the queue matters.
// - closing a channel does not wake a sender waiting for room, and cancelling such a sender once
//   the channel is closed treats it as a receiver. Queues are never closed; a sender that must
//   give up waits on a milestone alongside its send.

// Something that happens once and that any number of waiters, now or later, must see: closing
// a channel that never carries a message completes every receive on it, pending or future.
using Milestone = asio::experimental::concurrent_channel<void(error_code)>;

// A message waiting to go out, with the scope that may withdraw it. `registration` counts the
// registrations sent before it was queued: every registration opens a new session, so a relay
// queued under an earlier one is addressed to a client of a session that no longer exists.
struct Outgoing {
  protocol::ClientMessage message;
  std::optional<MessageScope> scope;
  std::uint64_t registration = 0;
  bool withdrawn(std::uint64_t current_registration) const {
    if (scope) return scope->revoked() || scope->registration() != current_registration;
    return std::holds_alternative<protocol::client::Relay>(message) && registration != current_registration;
  }
};

// Whether a server error that answers the registration means the server will never take this
// host as it is configured (a wrong protocol version, a refused password, an invalid request),
// so that trying again is pointless. Overload and shutdown notices are worth another attempt.
bool refuses_registration(vantrel_shared::protocol::ErrorCode code) {
  using vantrel_shared::protocol::ErrorCode;
  switch (code) {
    case ErrorCode::VersionMismatch:
    case ErrorCode::Unauthorized:
    case ErrorCode::InvalidInput:
    case ErrorCode::InvalidMessage:
    case ErrorCode::PasswordRequired:
    case ErrorCode::InvalidPassword:
      return true;
    default:
      return false;
  }
}

// What the handle, the background task and the two pumps share. Each queue holds 31 messages
// and its pump one more, so 32 wait in all before a sender has to wait.
struct SharedState {
  explicit SharedState(const vantrel::async::Executor& executor)
      : outgoing(executor, kSignalingQueueCapacity - 1),
        outgoing_handoff(executor, 0),
        events(executor, kSignalingQueueCapacity - 1),
        events_handoff(executor, 0),
        stopped(executor),
        task_ended(executor),
        handle_gone(executor) {}

  Channel<Outgoing> outgoing;          // handle -> outgoing pump
  Channel<Outgoing> outgoing_handoff;  // outgoing pump -> session
  Channel<SignalingEvent> events;                     // task -> event pump
  Channel<SignalingEvent> events_handoff;             // event pump -> next_event
  std::atomic<bool> shutdown{false};
  std::atomic<std::uint32_t> reconnections{0};
  std::atomic<std::uint64_t> registrations{0};  // registration messages sent
  std::atomic<bool> ended{false};  // the task has ended: nothing takes from `outgoing` any more
  Milestone stopped;      // `stop` was called: wakes whatever the task waits on
  Milestone task_ended;   // wakes senders waiting for room in the outgoing queue
  Milestone handle_gone;  // wakes the task waiting for room in the event queue
};

// Moves messages from the buffered queue `from` to the unbuffered `to`, one at a time, in order,
// until `end` happens. With `last`, it also ends after passing on a message that `last` accepts.
template <class Queue, class Last>
vantrel::async::awaitable<void> pump([[maybe_unused]] std::shared_ptr<SharedState> keep_alive, Queue& from, Queue& to,
                                     Milestone& end, Last last) {
  for (;;) {
    auto [order, not_received, message, ended] =
        co_await make_parallel_group(from.async_receive(asio::deferred), end.async_receive(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)ended;
    if (not_received) co_return;
    const bool is_last = last(message);
    auto [order2, not_sent, ended2] =
        co_await make_parallel_group(to.async_send(error_code{}, std::move(message), asio::deferred),
                                     end.async_receive(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order2;
    (void)ended2;
    if (not_sent || is_last) co_return;
  }
}

// The four sources a connected session waits on.
enum class Source { Shutdown, Outgoing, PingTick, Incoming };

// A fresh rotation of the four sources, so that none has a fixed priority.
std::array<Source, 4> random_rotation() {
  static constexpr std::array<Source, 4> kOrder{Source::Shutdown, Source::Outgoing,
                                                Source::PingTick, Source::Incoming};
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto start = std::uniform_int_distribution<std::size_t>(0, 3)(random);
  std::array<Source, 4> rotation{};
  for (std::size_t i = 0; i < 4; ++i) rotation[i] = kOrder[(start + i) % 4];
  return rotation;
}

// Reads the WebSocket and hands every message to `out`, so that the session can wait on a
// channel (safe to cancel) instead of a read that must never be cancelled mid-frame. Ends after
// the first Closed, Ended or Failed result, or once the session is over.
vantrel::async::awaitable<void> read_frames(std::shared_ptr<WebSocketConnection> ws,
                                            std::shared_ptr<Channel<Incoming>> out,
                                            std::shared_ptr<Milestone> session_over) {
  for (;;) {
    Incoming incoming = co_await ws->read();
    const bool last = incoming.kind != Incoming::Kind::Text && incoming.kind != Incoming::Kind::Binary;
    auto [order, not_sent, over] =
        co_await make_parallel_group(out->async_send(error_code{}, std::move(incoming), asio::deferred),
                                     session_over->async_receive(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)over;
    if (not_sent || last) co_return;
  }
}

class ConnectionTask {
 public:
  ConnectionTask(std::shared_ptr<SharedState> state, ServerEndpoint endpoint,
                 std::optional<std::string> password, SignalingClientOptions options)
      : state_(std::move(state)),
        endpoint_(std::move(endpoint)),
        password_(std::move(password)),
        options_(options) {}

  vantrel::async::awaitable<void> run_connection_loop() {
    for (bool first_pass = true;; first_pass = false) {
      if (first_pass && stopping()) {
        kLog.info("Signaling client shutdown requested");
        break;
      }
      const std::uint32_t attempt = state_->reconnections.load();
      if (!first_attempt_) {
        SignalingEvent reconnecting = signaling_event::Reconnecting{attempt};
        co_await deliver(std::move(reconnecting));
        kLog.info("Reconnecting to signaling server (attempt {})", attempt);
      }
      vantrel::Status session = co_await connect_and_run();
      if (session.ok() || refusal_) {
        kLog.info("Signaling connection closed normally");
        break;
      }
      if (stopping()) break;
      if (closed_by_server_) {
        // A server restart or the server ending this host's session: the host stays available
        // and registers again.
        kLog.warn("Signaling connection closed by the server; registering again");
      } else {
        kLog.error("Signaling connection error: {}", session.error().message());
      }
      state_->reconnections.fetch_add(1);

      const auto delay = reconnect_delay(backoff_, std::chrono::system_clock::now());
      kLog.info("Waiting {} before reconnecting...", vantrel::log::human_duration(delay));
      co_await sleep_unless_stopped(delay);
      backoff_ = next_backoff_base(backoff_);
      first_attempt_ = false;
      if (stopping()) {
        kLog.info("Signaling client shutdown requested");
        break;
      }
    }
    SignalingEvent disconnected = signaling_event::Disconnected{refusal_};
    co_await deliver(std::move(disconnected));
    state_->ended.store(true);
    state_->task_ended.close();
  }

 private:
  bool stopping() const { return state_->shutdown.load(); }

  // Hands an event to the session driver, waiting while its queue is full. False when the
  // queue is gone. (Callers pass a named variable: g++ 12 can destroy a temporary converted for
  // a coroutine's argument too early.)
  vantrel::async::awaitable<bool> deliver(SignalingEvent event) {
    auto [order, sent, gone] =
        co_await make_parallel_group(
            state_->events.async_send(error_code{}, std::move(event), asio::deferred),
            state_->handle_gone.async_receive(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)gone;
    co_return !sent;
  }

  // The back-off sleep; a stop request ends it early.
  vantrel::async::awaitable<void> sleep_unless_stopped(std::chrono::nanoseconds delay) {
    if (stopping()) co_return;
    const auto executor = co_await asio::this_coro::executor;
    co_await make_parallel_group(
        asio::co_spawn(executor, options_.clock->sleep_for(delay), asio::deferred),
        state_->stopped.async_receive(asio::deferred))
        .async_wait(wait_for_one(), asio::use_awaitable);
  }

  // The outcome of one connection attempt in a form a spawned coroutine can return.
  struct Attempt {
    std::shared_ptr<WebSocketConnection> connection;
    std::optional<Error> error;
  };

  static vantrel::async::awaitable<Attempt> attempt_connection(ServerEndpoint endpoint) {
    auto result = co_await connect_websocket(endpoint);
    if (!result) co_return Attempt{nullptr, result.error()};
    co_return Attempt{std::move(*result), std::nullopt};
  }

  // Opens the WebSocket; a stop request abandons the attempt.
  vantrel::async::awaitable<vantrel::Result<std::shared_ptr<WebSocketConnection>>>
  connect_unless_stopped() {
    if (stopping()) co_return Error("Connection attempt abandoned");
    const auto executor = co_await asio::this_coro::executor;
    auto [order, failure, attempt, woken] =
        co_await make_parallel_group(
            asio::co_spawn(executor, attempt_connection(endpoint_), asio::deferred),
            state_->stopped.async_receive(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)woken;
    // A stop request cancels the attempt, which then ends with an error or an exception.
    if (failure) co_return Error("Connection attempt abandoned");
    if (attempt.error) co_return *attempt.error;
    co_return attempt.connection;
  }

  vantrel::async::awaitable<vantrel::Status> connect_and_run() {
    closed_by_server_ = false;
    auto connected = co_await connect_unless_stopped();
    if (!connected) co_return connected.error();
    std::shared_ptr<WebSocketConnection> ws = std::move(*connected);
    kLog.info("Connected to signaling server: {}", endpoint_.url);

    const auto executor = co_await asio::this_coro::executor;
    auto incoming = std::make_shared<Channel<Incoming>>(executor, 0);
    auto session_over = std::make_shared<Milestone>(executor);
    asio::co_spawn(executor, read_frames(ws, incoming, session_over), [](std::exception_ptr error) {
      if (error) vantrel::async::report_task_exception(error);
    });
    vantrel::Status result = co_await run_session(*ws, *incoming);
    // The reader is waiting in a read or to hand over a message: both end here.
    session_over->close();
    ws->abort();
    co_return result;
  }

  vantrel::async::awaitable<vantrel::Status> run_session(WebSocketConnection& ws,
                                                         Channel<Incoming>& incoming) {
    protocol::client::Register registration;
    registration.client_type = protocol::ClientType::Host;
    registration.protocol_version = protocol::kProtocolVersion;
    if (password_) {
      registration.config = protocol::SessionConfig{
          std::nullopt, protocol::hash_password(*password_), kMaxClientsRequested, 0};
    }
    auto registration_text = protocol::encode(registration);
    if (!registration_text) co_return registration_text.error();
    if (auto ec = co_await ws.write_text(*registration_text)) {
      co_return Error(fmt::format("Failed to send registration: {}", ec.message()));
    }
    const std::uint64_t registration_count = state_->registrations.fetch_add(1) + 1;
    bool registered = false;
    // A message that an earlier connection took from the queue but could not send goes first.
    if (unsent_ && !unsent_->withdrawn(registration_count)) {
      auto text = protocol::encode(unsent_->message);
      if (!text) co_return text.error();
      if (co_await ws.write_text(*text)) co_return Error("Failed to send message");
    }
    unsent_.reset();

    const auto executor = co_await asio::this_coro::executor;
    PeriodicTick ping(executor, options_.ping_interval);
    ping.consume();  // the first tick is due at once: the first ping goes out one period later
    asio::steady_timer grace_timer(executor);
    Milestone never(executor);  // stands in for the stop request once it has been seen
    std::optional<Outgoing> pending_outgoing;
    std::optional<Incoming> pending_incoming;
    // Whatever ends this connection, a message already taken from the queue is kept for the
    // next one.
    struct KeepUnsent {
      std::optional<Outgoing>& pending;
      std::optional<Outgoing>& unsent;
      ~KeepUnsent() {
        if (pending) unsent = std::move(pending);
      }
    } keep_unsent{pending_outgoing, unsent_};

    for (;;) {
      // One wait: the stop request counts only if it was there when the wait began.
      const bool stop_requested = stopping();
      const auto grace_deadline = Clock::now() + kShutdownGrace;
      const auto rotation = random_rotation();
      std::optional<Source> ready;
      for (;;) {
        for (Source source : rotation) {
          const bool is_ready =
              (source == Source::Shutdown && stop_requested && Clock::now() >= grace_deadline) ||
              (source == Source::Outgoing && pending_outgoing) ||
              (source == Source::PingTick && ping.ready()) ||
              (source == Source::Incoming && pending_incoming);
          if (is_ready) {
            ready = source;
            break;
          }
        }
        if (ready) break;

        grace_timer.expires_at(stop_requested ? grace_deadline : Clock::time_point::max());
        Milestone& stop_source = stop_requested ? never : state_->stopped;
        auto [order, grace_ec, wake_ec, outgoing_ec, outgoing_message, ping_ec, incoming_ec,
              incoming_message] =
            co_await make_parallel_group(grace_timer.async_wait(asio::deferred),
                                         stop_source.async_receive(asio::deferred),
                                         state_->outgoing_handoff.async_receive(asio::deferred),
                                         ping.armed_timer().async_wait(asio::deferred),
                                         incoming.async_receive(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)grace_ec;
        (void)ping_ec;
        // Every operation that completed with a value keeps it, so nothing taken from a queue
        // is lost when two complete together.
        if (!outgoing_ec) pending_outgoing = std::move(outgoing_message);
        if (!incoming_ec) pending_incoming = std::move(incoming_message);
        (void)wake_ec;
        if (!stop_requested && stopping()) break;  // a stop request: begin a new wait
      }
      if (!ready) continue;

      switch (*ready) {
        case Source::Shutdown: {
          kLog.info("Shutdown signal received, closing connection");
          co_await ws.close();
          co_return vantrel::ok_status();
        }
        case Source::Outgoing: {
          if (pending_outgoing->withdrawn(registration_count)) {
            if (const auto* relay = std::get_if<protocol::client::Relay>(&pending_outgoing->message)) {
              kLog.debug("Dropped a relay to {}: its client or session is gone", relay->to);
            }
            pending_outgoing.reset();
            break;
          }
          auto text = protocol::encode(pending_outgoing->message);
          if (!text) {
            pending_outgoing.reset();
            co_return text.error();
          }
          // Kept as pending until written: a failed write leaves it for the next connection.
          if (co_await ws.write_text(*text)) co_return Error("Failed to send message");
          pending_outgoing.reset();
          break;
        }
        case Source::PingTick: {
          ping.consume();
          auto text = protocol::encode(protocol::client::Ping{});
          if (!text) co_return text.error();
          if (co_await ws.write_text(*text)) co_return Error("Failed to send ping");
          break;
        }
        case Source::Incoming: {
          Incoming message = std::move(*pending_incoming);
          pending_incoming.reset();
          switch (message.kind) {
            case Incoming::Kind::Text: {
              auto decoded = protocol::decode_server_message(message.data);
              if (!decoded) {
                kLog.warn("Failed to parse server message: {}", vantrel::log::excerpt(decoded.error().message()));
                break;
              }
              if (std::holds_alternative<protocol::server::Registered>(*decoded)) registered = true;
              std::optional<std::string> refusal;
              if (const auto* error = std::get_if<protocol::server::Error>(&*decoded);
                  error != nullptr && !registered && refuses_registration(error->code)) {
                refusal = fmt::format("{} - {}", protocol::json_name(error->code), error->message);
              }
              auto event = handle_server_message(std::move(*decoded), first_attempt_);
              if (event && !co_await deliver(std::move(*event))) {
                co_return Error("Event channel closed");
              }
              if (refusal) {
                kLog.error("The server refused the registration: {}", *refusal);
                refusal_ = std::move(refusal);
                co_await ws.close();
                co_return Error("Registration refused");
              }
              break;
            }
            case Incoming::Kind::Binary:
              break;
            case Incoming::Kind::Closed:
              kLog.info("Server closed connection");
              closed_by_server_ = true;
              co_return Error("Server closed connection");
            case Incoming::Kind::Ended:
              co_return Error("WebSocket stream ended");
            case Incoming::Kind::Failed:
              co_return Error(fmt::format("WebSocket error: {}", message.data));
          }
          break;
        }
      }
    }
  }

  std::shared_ptr<SharedState> state_;
  ServerEndpoint endpoint_;
  std::optional<std::string> password_;
  SignalingClientOptions options_;
  std::chrono::nanoseconds backoff_ = kInitialBackoff;
  bool first_attempt_ = true;
  bool closed_by_server_ = false;          // the last connection ended with the server's close frame
  std::optional<std::string> refusal_;     // why the server refused the registration, for good
  std::optional<Outgoing> unsent_;         // taken from the queue, not yet written
};

class SignalingClientImpl final : public SignalingClient {
 public:
  explicit SignalingClientImpl(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

  ~SignalingClientImpl() override {
    stop();
    // The task may be waiting to hand over an event: it gives up and ends.
    state_->handle_gone.close();
  }

  vantrel::async::awaitable<std::optional<SignalingEvent>> next_event() override {
    if (ended_.load()) co_return std::nullopt;
    auto [ec, event] = co_await state_->events_handoff.async_receive(kTuple);
    if (ec) co_return std::nullopt;  // cancelled
    // Disconnected is the task's last event.
    if (std::holds_alternative<signaling_event::Disconnected>(event)) ended_.store(true);
    co_return std::move(event);
  }

  // The message is built in a named variable before the co_await: g++ 12 can destroy a
  // temporary converted for a coroutine's argument too early.
  vantrel::async::awaitable<vantrel::Status> send_window_list(std::vector<WindowInfo> windows) override {
    protocol::ClientMessage message = protocol::client::WindowList{std::move(windows)};
    co_return co_await queue(std::move(message));
  }

  vantrel::async::awaitable<vantrel::Status> relay(ClientId to, nlohmann::json payload) override {
    protocol::ClientMessage message = protocol::client::Relay{to, std::move(payload)};
    co_return co_await queue(std::move(message));
  }

  vantrel::async::awaitable<vantrel::Status> relay(ClientId to, nlohmann::json payload,
                                                   MessageScope scope) override {
    protocol::ClientMessage message = protocol::client::Relay{to, std::move(payload)};
    co_return co_await queue(std::move(message), std::move(scope));
  }

  vantrel::async::awaitable<vantrel::Status> kick_client(ClientId client, std::optional<std::string> reason) override {
    protocol::ClientMessage message = protocol::client::KickClient{client, std::move(reason)};
    co_return co_await queue(std::move(message));
  }

  void stop() override {
    state_->shutdown.store(true);
    state_->stopped.close();
  }

  std::uint64_t registrations() const override { return state_->registrations.load(); }

 private:
  vantrel::async::awaitable<vantrel::Status> queue(protocol::ClientMessage message,
                                                   std::optional<MessageScope> scope = std::nullopt) {
    if (state_->ended.load()) co_return Error("channel closed");
    Outgoing outgoing{std::move(message), std::move(scope), state_->registrations.load()};
    auto [order, sent, ended] =
        co_await make_parallel_group(
            state_->outgoing.async_send(error_code{}, std::move(outgoing), asio::deferred),
            state_->task_ended.async_receive(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)ended;
    if (sent) co_return Error("channel closed");
    co_return vantrel::ok_status();
  }

  std::shared_ptr<SharedState> state_;
  std::atomic<bool> ended_{false};
};

}  // namespace

Result<std::unique_ptr<SignalingClient>> SignalingClient::connect(
    vantrel::async::Executor executor, std::string url, std::optional<std::string> password) {
  return connect(std::move(executor), std::move(url), std::move(password), SignalingClientOptions{});
}

Result<std::unique_ptr<SignalingClient>> SignalingClient::connect(
    vantrel::async::Executor executor, std::string url, std::optional<std::string> password,
    SignalingClientOptions options) {
  auto endpoint = normalize_server_url(url);
  if (!endpoint) return endpoint.error();
  kLog.info("Connecting to signaling server: {}", endpoint->url);
  if (endpoint->tls) kLog.info("Using TLS encryption");

  auto state = std::make_shared<SharedState>(executor);
  vantrel::async::spawn(executor, pump(state, state->outgoing, state->outgoing_handoff, state->task_ended,
                                       [](const Outgoing&) { return false; }));
  vantrel::async::spawn(executor, pump(state, state->events, state->events_handoff, state->handle_gone,
                                       [](const SignalingEvent& event) {
                                         return std::holds_alternative<signaling_event::Disconnected>(event);
                                       }));
  auto task = std::make_shared<ConnectionTask>(state, std::move(*endpoint), std::move(password), options);
  vantrel::async::spawn(executor, [task]() -> vantrel::async::awaitable<void> {
    co_await task->run_connection_loop();
  });
  return std::unique_ptr<SignalingClient>(std::make_unique<SignalingClientImpl>(std::move(state)));
}

}  // namespace vantrel_host::network
