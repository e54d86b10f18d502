/*
 * Implements the Janus client as a request/reply layer over one WebSocket. `connect` opens the
 * socket, starts `read_loop`, creates the session with an ordinary `call`, and then starts
 * `keepalive_loop`. Each request goes through `call`, which stamps a transaction and the session
 * id, registers a `Pending` entry holding a one-slot channel, and writes under `write_mutex_`. It
 * then waits for that channel or the request timeout. `read_loop` hands every parsed text frame to
 * `dispatch`, which delivers replies by transaction and turns other events into a failure or a log
 * line. `fail` marks the client dead once and wakes every waiting call.
 */
#include "network/sfu/janus_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "network/signaling/server_url.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::network::sfu {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vantrel::Error;
using vantrel::Result;
using vantrel::Status;
using vantrel::async::awaitable;
using json = nlohmann::json;
const vantrel::log::Logger kLog{"vantrel_host::network::sfu"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// VideoRoom requests whose result comes later as an event with the same transaction.
bool answered_later(const json& body) {
  // If the request is one of these, `dispatch` skips its "ack" and completes the call with the
  // later event that carries the same transaction. Any other request is completed by its first
  // reply.
  static const char* const kAsync[] = {"join", "joinandconfigure", "publish", "configure", "unpublish",
                                       "start", "pause", "switch", "update", "leave"};
  const auto request = body.value("request", std::string());
  for (const char* name : kAsync) {
    if (request == name) return true;
  }
  return false;
}

}  // namespace

// Missing fields read as 0 or empty. For example,
// {"janus":"error","error":{"code":1,"reason":"x"}} gives "Janus error 1: x".
std::optional<Error> janus_error(const json& reply) {
  if (reply.value("janus", std::string()) == "error") {
    const auto& error = reply.value("error", json::object());
    return Error(fmt::format("Janus error {}: {}", error.value("code", 0), error.value("reason", std::string())));
  }
  // A reply that succeeds at the core level can still carry a plugin failure, so plugindata is
  // checked even when "janus" is not "error".
  if (reply.contains("plugindata")) {
    const auto& data = reply["plugindata"].value("data", json::object());
    if (data.contains("error_code")) {
      return Error(fmt::format("Janus plugin error {}: {}", data.value("error_code", 0),
                               data.value("error", std::string())));
    }
  }
  return std::nullopt;
}

awaitable<Result<std::shared_ptr<JanusClient>>> JanusClient::connect(std::string url) {
  auto endpoint = normalize_server_url(url);
  if (!endpoint) co_return endpoint.error();
  auto ws = co_await connect_websocket(*endpoint, std::string("janus-protocol"));
  if (!ws) co_return ws.error();
  // The constructor is private, so `std::make_shared` cannot reach it.
  std::shared_ptr<JanusClient> client(new JanusClient(std::move(*ws)));
  auto executor = co_await asio::this_coro::executor;
  // The reader must already run before the first call, because `call` only completes when
  // `dispatch` delivers its reply. The shared pointer passed in keeps the client alive while the
  // loop runs.
  asio::co_spawn(executor, client->read_loop(client), asio::detached);
  json create = {{"janus", "create"}};
  auto created = co_await client->call(std::move(create), false);
  if (!created) {
    co_await client->close();
    co_return created.error().context("Could not create a Janus session");
  }
  // Every later `call` adds this id. If the reply has no data.id, the id stays 0: requests then go
  // out without a session id, and `close` skips "destroy".
  client->session_id_ = (*created)["data"].value("id", std::uint64_t{0});
  // The timer exists only once the session does, so `fail` and `close` check it for null.
  client->keepalive_timer_ = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, client->keepalive_loop(client), asio::detached);
  co_return client;
}

JanusClient::~JanusClient() = default;

awaitable<Result<json>> JanusClient::call(json request, bool later) {
  // After `fail`, nothing more is written.
  if (!alive_) co_return Error("Janus connection lost: " + failure_);
  // Transactions are "v1", "v2", and so on. The counter is never reset, so a transaction is unique
  // within this client.
  const std::string transaction = fmt::format("v{}", next_transaction_++);
  request["transaction"] = transaction;
  // A session_id the caller already put in the request is kept.
  if (session_id_ != 0 && !request.contains("session_id")) request["session_id"] = session_id_;
  // Capacity 1 lets `dispatch` put the single reply in with `try_send` without waiting for the
  // receiver.
  auto reply = std::make_shared<Reply>(co_await asio::this_coro::executor, 1);
  // The entry is registered before the write, so a reply that arrives right after the write finds
  // it.
  pending_[transaction] = Pending{reply, later};
  {
    auto guard = co_await write_mutex_.lock();
    const auto ec = co_await ws_->write_text(request.dump());
    if (ec) {
      pending_.erase(transaction);
      fail("write failed: " + ec.message());
      co_return Error("Janus connection lost: " + failure_);
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, kJanusRequestTimeout);
  // The `||` operator races the two waits and cancels the loser. Index 0 of the result is the
  // reply and index 1 is the timer.
  auto outcome = co_await (reply->async_receive(kTuple) || timer.async_wait(kTuple));
  // The entry is erased on every path, the timeout included. A late reply therefore finds no entry
  // in `dispatch`.
  pending_.erase(transaction);
  if (outcome.index() == 1) co_return Error(fmt::format("Janus did not answer {} in time", request.value("janus", "")));
  auto [ec, message] = std::get<0>(std::move(outcome));
  // A receive error comes from `fail` closing the channel, and `failure_` holds the reason `fail`
  // recorded.
  if (ec) co_return Error("Janus connection lost: " + failure_);
  if (auto error = janus_error(message)) co_return *error;
  co_return message;
}

awaitable<Result<std::uint64_t>> JanusClient::attach(std::string plugin) {
  json request = {{"janus", "attach"}, {"plugin", std::move(plugin)}};
  auto reply = co_await call(std::move(request), false);
  if (!reply) co_return reply.error();
  // The handle id comes from data.id, and is 0 when absent.
  co_return (*reply)["data"].value("id", std::uint64_t{0});
}

awaitable<Result<PluginReply>> JanusClient::message(std::uint64_t handle, json body, std::optional<json> jsep) {
  // This is decided from `body` before `body` is moved into the request.
  const bool later = answered_later(body);
  json request{{"janus", "message"}, {"handle_id", handle}, {"body", std::move(body)}};
  if (jsep) request["jsep"] = std::move(*jsep);
  auto reply = co_await call(std::move(request), later);
  if (!reply) co_return reply.error();
  PluginReply result;
  // A reply without plugindata yields an empty object rather than null, so callers can use
  // `value()` on it.
  result.data = reply->contains("plugindata") ? (*reply)["plugindata"].value("data", json::object()) : json::object();
  if (reply->contains("jsep")) result.jsep = (*reply)["jsep"];
  co_return result;
}

awaitable<Status> JanusClient::trickle(std::uint64_t handle, json candidate) {
  json request = {{"janus", "trickle"}, {"handle_id", handle}, {"candidate", std::move(candidate)}};
  auto reply = co_await call(std::move(request), false);
  if (!reply) co_return reply.error();
  co_return Status{};
}

awaitable<void> JanusClient::close() {
  // `closing_` makes `close` run once, and it also ends `keepalive_loop`'s loop.
  if (closing_) co_return;
  closing_ = true;
  if (keepalive_timer_) keepalive_timer_->cancel();
  // "destroy" is sent only while the connection is alive and a session exists. The request timeout
  // bounds it.
  if (alive_ && session_id_ != 0) {
    json request = {{"janus", "destroy"}};
    auto destroyed = co_await call(std::move(request), false);
    if (!destroyed) kLog.debug("Janus session not destroyed: {}", destroyed.error().message());
  }
  {
    // Taking the mutex first waits for any write in progress, so the close frame does not
    // interleave with it.
    auto guard = co_await write_mutex_.lock();
    co_await ws_->close();
  }
  // `fail` records "closed" only if no earlier failure already set the reason, because it returns
  // at once when the client is not alive.
  ws_->abort();
  fail("closed");
}

awaitable<void> JanusClient::read_loop(std::shared_ptr<JanusClient> /*keeps the client alive*/) {
  while (true) {
    auto incoming = co_await ws_->read();
    if (incoming.kind == Incoming::Kind::Binary) continue;
    if (incoming.kind != Incoming::Kind::Text) {
      // Any other kind ends the client. A Failed read carries its reason text; anything else means
      // the socket was closed.
      fail(incoming.kind == Incoming::Kind::Failed ? incoming.data : "the WebSocket was closed");
      co_return;
    }
    // Parsing without exceptions turns malformed JSON into a discarded value instead of throwing.
    auto message = json::parse(incoming.data, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      kLog.warn("Ignoring a malformed message from Janus");
      continue;
    }
    dispatch(std::move(message));
  }
}

void JanusClient::dispatch(json message) {
  const auto kind = message.value("janus", std::string());
  const auto transaction = message.value("transaction", std::string());
  // Transactions from `call` are never empty, so an event with no transaction never matches a
  // pending entry.
  if (auto it = pending_.find(transaction); !transaction.empty() && it != pending_.end()) {
    // The "ack" to an asynchronous request is dropped and the entry kept, so the later event
    // completes the call.
    if (kind == "ack" && it->second.answered_later) return;
    // Erasing the entry makes a second message with the same transaction fall through to the event
    // handling below.
    it->second.reply->try_send(vantrel::async::error_code{}, std::move(message));
    pending_.erase(it);
    return;
  }
  // Only unmatched messages reach this point. "hangup", "detached" and "timeout" end the client;
  // the others are only logged.
  if (kind == "hangup" || kind == "detached") {
    fail(fmt::format("Janus reported {} ({})", kind, message.value("reason", std::string())));
  } else if (kind == "timeout") {
    fail("Janus timed the session out");
  } else if (kind == "webrtcup") {
    kLog.info("SFU publisher connection is up");
  } else if (kind == "media") {
    kLog.debug("SFU media {}: {}", message.value("type", std::string()), message.value("receiving", false));
  } else if (kind == "slowlink") {
    kLog.debug("SFU reports a slow link (lost {})", message.value("lost", 0));
  }
}

void JanusClient::fail(std::string why) {
  // The first reason wins; later calls do nothing.
  if (!alive_) return;
  alive_ = false;
  failure_ = std::move(why);
  if (keepalive_timer_) keepalive_timer_->cancel();
  // Closing each waiting channel wakes its `call`, which returns the failure and erases its own
  // entry.
  for (auto& [transaction, pending] : pending_) pending.reply->close();
}

// With a 25 s interval, a live session sends at least two keepalives in any 60 s.
awaitable<void> JanusClient::keepalive_loop(std::shared_ptr<JanusClient> /*keeps the client alive*/) {
  while (alive_ && !closing_) {
    keepalive_timer_->expires_after(kJanusKeepaliveInterval);
    auto [ec] = co_await keepalive_timer_->async_wait(kTuple);
    // `fail` and `close` cancel the timer, which ends the wait with an error, so the loop exits
    // without sending.
    if (ec || !alive_ || closing_) co_return;
    json request = {{"janus", "keepalive"}};
    auto reply = co_await call(std::move(request), false);
    // A failed keepalive is only logged. If the connection is gone, the loop condition ends the
    // loop.
    if (!reply) kLog.warn("SFU keepalive failed: {}", reply.error().message());
  }
}

}  // namespace vantrel_host::network::sfu
