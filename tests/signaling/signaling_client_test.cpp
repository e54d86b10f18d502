// The host's signaling client against the real vantrel-signaling on loopback, and against a
// scripted server for what a real server never sends.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fake_signaling_server.hpp"
#include "signaling_events.hpp"
#include "network/signaling/signaling_client.hpp"
#include "process.hpp"
#include "signaling_server.hpp"
#include "test_certificates.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"
#include "vantrel/shared/protocol.hpp"
#include "ws_test_client.hpp"

namespace {

using namespace vantrel_host::network;
using namespace std::chrono_literals;
using vantrel_test::FakeConnection;
using vantrel_test::FakeSignalingServer;
using vantrel_test::SignalingServer;
using vantrel_test::WsTestClient;
using vantrel_test::expect_event;
using vantrel_test::next_event;
namespace asio = boost::asio;
namespace event = signaling_event;

// The log target of the client's lines. lines_of(kTarget) returns its lines as the level followed
// by the text, which is the form the prefix checks below rely on.
constexpr auto kTarget = "vantrel_host::network::signaling";

// Turns a refused URL into an exception, so a test fails at once instead of going on with an empty
// handle.
std::unique_ptr<SignalingClient> connect(vantrel::async::Runtime& runtime, const std::string& url,
                                         std::optional<std::string> password = std::nullopt,
                                         SignalingClientOptions options = {}) {
  auto client = SignalingClient::connect(runtime.executor(), url, std::move(password), options);
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

// A client connected to `server` and registered, with its connection as the server sees it
// and the session id it was given; nothing (with the failure reported) when a step fails.
struct RegisteredClient {
  std::unique_ptr<SignalingClient> client;
  std::shared_ptr<FakeConnection> connection;
  std::string session;
};
// The order matters. The client connects, the server takes its side of the connection, and the
// client's registration is read before the answer goes out. The Registered event then shows that
// the client accepted the answer.
std::optional<RegisteredClient> registered_client(vantrel::async::Runtime& runtime, FakeSignalingServer& server) {
  RegisteredClient registered{connect(runtime, server.url()), server.next_connection(), {}};
  if (!registered.connection || !registered.connection->next_text()) {
    ADD_FAILURE() << "the client did not connect and send its registration";
    return std::nullopt;
  }
  registered.session = registered.connection->send_registered();
  if (!expect_event<event::Registered>(runtime, *registered.client)) return std::nullopt;
  return registered;
}

vantrel_shared::types::WindowInfo window(std::uint64_t id) {
  return {id, 100, "Mix " + std::to_string(id), "Ardour", vantrel_shared::types::PermissionLevel::Observe, 640, 480};
}

// Whether a window list with this one window is queued within the time.
bool queued_within(vantrel::async::Runtime& runtime, SignalingClient& client, std::uint64_t id,
                   std::chrono::milliseconds timeout = 5s) {
  using namespace asio::experimental::awaitable_operators;
  // Races the send against a timer. It counts only if the send finishes first and reports ok, so a
  // send still waiting for room in the queue gives false after the timeout.
  return runtime.block_on([&]() -> vantrel::async::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    std::vector<vantrel_shared::types::WindowInfo> windows{window(id)};
    auto result = co_await (client.send_window_list(std::move(windows)) || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 0 && std::get<0>(result).ok();
  }());
}

// A loopback port that nothing listens on (for now).
std::uint16_t unused_port() {
  // Binding to port 0 gets a free port, and the acceptor closes on return. The port is then free
  // but could be taken by something else before it is used.
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A missing frame records a failure and yields null JSON, so a later lookup of a field fails the
// comparison instead of throwing.
nlohmann::json parse(const std::optional<std::string>& text) {
  EXPECT_TRUE(text);
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

// The registration text is compared exactly, so field order and the encoding of nulls are part of
// what is checked. With a password, only its hash is sent, inside config.
TEST(SignalingClient, RegistersWithoutPasswordAsConfigNullAndWithPasswordAsItsHashOnly) {
  vantrel::async::Runtime runtime(2);
  FakeSignalingServer server;
  {
    // Each block destroys its client at the end, so the second block's connection is the next one
    // the server hands out.
    auto client = connect(runtime, server.url());
    auto connection = server.next_connection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->next_text(),
              R"({"type":"register","client_type":"host","session_id":null,"config":null,"protocol_version":1})");
  }
  {
    auto client = connect(runtime, server.url(), "hunter2-secret");
    auto connection = server.next_connection();
    ASSERT_TRUE(connection);
    auto registration = connection->next_text();
    ASSERT_TRUE(registration);
    EXPECT_EQ(*registration,
              R"({"type":"register","client_type":"host","session_id":null,"config":{"name":null,)"
              R"("password_hash":"93848fb777ef715ea302425d271c5039a9261bcc615a2ada2dd942c1aa3f0aa3",)"
              R"("max_clients":10,"timeout_secs":0},"protocol_version":1})");
    // The plain password must not appear anywhere in the text that is sent.
    EXPECT_EQ(registration->find("hunter2"), std::string::npos);
  }
}

TEST(SignalingClient, PasswordSessionAdmitsTheRightRemoteAndRelaysBothWays) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  SignalingServer server;
  auto client = connect(runtime, server.ws_url(), "hunter2-secret");
  auto registered = expect_event<event::Registered>(runtime, *client);
  ASSERT_TRUE(registered);
  const std::string session = registered->session_id.to_string();
  EXPECT_TRUE(capture.contains("INFO vantrel_host::network::signaling: Registered with session: " + session));
  // The server's own output must not contain the password either.
  EXPECT_EQ(server.output().find("hunter2"), std::string::npos);

  WsTestClient remote(server.port());
  // Three joins in a row: no password, a wrong one, then the right one. The first two must each be
  // answered with their own error code before the third is admitted.
  remote.send_json({{"type", "join_session"}, {"session_id", session}, {"password", nullptr}});
  EXPECT_EQ(remote.next_of_type("error").value_or(nlohmann::json())["code"], "password_required");
  remote.send_json({{"type", "join_session"}, {"session_id", session}, {"password", "hunter2"}});
  EXPECT_EQ(remote.next_of_type("error").value_or(nlohmann::json())["code"], "invalid_password");
  remote.send_json({{"type", "join_session"}, {"session_id", session}, {"password", "hunter2-secret"}});
  auto admitted = remote.next_of_type("registered");
  ASSERT_TRUE(admitted);
  // The remote's id comes from its registered reply, and the host must report the same id in
  // PeerJoined.
  const auto remote_id = vantrel_shared::types::Uuid::parse((*admitted)["client_id"].get<std::string>());
  ASSERT_TRUE(remote_id);

  auto joined = expect_event<event::PeerJoined>(runtime, *client);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->peer_id, *remote_id);

  // Host to remote.
  const nlohmann::json offer = {{"sdp", "v=0"}, {"type", "offer"}};
  ASSERT_TRUE(runtime.block_on(client->relay(*remote_id, offer)));
  auto relayed = remote.next_of_type("relay");
  ASSERT_TRUE(relayed);
  EXPECT_EQ((*relayed)["payload"], offer);
  // The remote learns the host's id only from the from field of the relayed offer, and then uses
  // it as the target of its own relay.
  const std::string host_id = (*relayed)["from"];

  // Remote to host.
  const nlohmann::json answer = {{"type", "answer"}, {"sdp", "v=0 answer"}};
  remote.send_json({{"type", "relay"}, {"to", host_id}, {"payload", answer}});
  auto from_remote = expect_event<event::Relay>(runtime, *client);
  ASSERT_TRUE(from_remote);
  EXPECT_EQ(from_remote->from, *remote_id);
  EXPECT_EQ(from_remote->payload, answer);

  // Closing the remote must reach the host as PeerLeft with the same id.
  remote.close();
  auto left = expect_event<event::PeerLeft>(runtime, *client);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->peer_id, *remote_id);
}

TEST(SignalingClient, ReconnectsToARestartedServerWithANewSession) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  SignalingServer server;
  auto client = connect(runtime, server.ws_url());
  auto first = expect_event<event::Registered>(runtime, *client);
  ASSERT_TRUE(first);

  // The server is killed and restarted at once. The client must notice the broken connection,
  // report attempt 1, and end up in a new session.
  server.kill();
  server.restart();
  auto reconnecting = expect_event<event::Reconnecting>(runtime, *client);
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(reconnecting->attempt, 1u);
  std::optional<SignalingEvent> next;
  // Further Reconnecting events are skipped until something else arrives, and that event must be
  // Reconnected.
  do {
    next = next_event(runtime, *client, 30s);  // a slow restart may cost another attempt
  } while (next && std::holds_alternative<event::Reconnecting>(*next));
  ASSERT_TRUE(next && std::holds_alternative<event::Reconnected>(*next));
  EXPECT_NE(std::get<event::Reconnected>(*next).session_id, first->session_id);

  const auto lines = capture.sink().lines_of(kTarget);
  auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // The log must show the error, the back-off wait, the attempt and the new session. Prefixes are
  // used because the wait time and the error detail vary.
  EXPECT_TRUE(has("ERROR Signaling connection error: WebSocket"));
  EXPECT_TRUE(has("INFO Waiting "));
  EXPECT_TRUE(has("INFO Reconnecting to signaling server (attempt 1)"));
  EXPECT_TRUE(has("INFO Reconnected with session: " + std::get<event::Reconnected>(*next).session_id.to_string()));
}

// A graceful server restart closes the connection with a close frame: the host registers again
// (a service must come back after it), and ends only on a stop request.
TEST(SignalingClient, ServerClosingTheConnectionIsFollowedByANewRegistration) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  SignalingServer server;
  auto client = connect(runtime, server.ws_url());
  auto first = expect_event<event::Registered>(runtime, *client);
  ASSERT_TRUE(first);

  // stop must end the server with exit status 0.
  EXPECT_EQ(server.stop(), 0);
  // Before closing, the server sends a server_shutdown error. The client reports it as an Error
  // event and logs it together with the code.
  auto notice = expect_event<event::Error>(runtime, *client);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(capture.contains("ERROR vantrel_host::network::signaling: Server error: server_shutdown - " + notice->message));
  auto reconnecting = expect_event<event::Reconnecting>(runtime, *client);
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(reconnecting->attempt, 1u);
  EXPECT_TRUE(capture.contains("INFO vantrel_host::network::signaling: Server closed connection"));
  EXPECT_TRUE(capture.contains("WARN vantrel_host::network::signaling: Signaling connection closed by the server; registering again"));

  server.restart();
  std::optional<SignalingEvent> next;
  do {
    next = next_event(runtime, *client, 30s);
  } while (next && std::holds_alternative<event::Reconnecting>(*next));
  ASSERT_TRUE(next && std::holds_alternative<event::Reconnected>(*next));
  EXPECT_NE(std::get<event::Reconnected>(*next).session_id, first->session_id);

  // After stop the client is finished for good. Disconnected carries no refusal, next_event yields
  // nothing, and relay and send_window_list fail with "channel closed".
  client->stop();
  auto disconnected = expect_event<event::Disconnected>(runtime, *client);
  ASSERT_TRUE(disconnected);
  EXPECT_FALSE(disconnected->refusal);
  EXPECT_FALSE(runtime.block_on(client->next_event()));
  auto relay = runtime.block_on(client->relay(vantrel_shared::types::Uuid::random(), nlohmann::json::object()));
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message(), "channel closed");
  auto windows = runtime.block_on(client->send_window_list({window(1)}));
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(), "channel closed");
}

// Only a refusal of the registration itself ends the client: retrying would be refused again.
// Errors that an overloaded or restarting server sends are retried.
TEST(SignalingClient, ARefusedRegistrationEndsTheClientWithTheReason) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  FakeSignalingServer server;
  auto client = connect(runtime, server.url());

  auto busy = server.next_connection();
  ASSERT_TRUE(busy && busy->next_text());
  // rate_limited is not a refusal: after the Error event and the server's close frame, the client
  // reconnects.
  busy->send_text(R"({"type":"error","code":"rate_limited","message":"slow down"})");
  ASSERT_TRUE(expect_event<event::Error>(runtime, *client));
  busy->close();
  ASSERT_TRUE(expect_event<event::Reconnecting>(runtime, *client));

  // The 20 s timeout leaves room for the back-off wait before the second attempt.
  auto refusing = server.next_connection(20s);
  ASSERT_TRUE(refusing && refusing->next_text());
  // version_mismatch refuses the registration itself. The client reports Error, then Disconnected
  // with "code - message" as the refusal, and then closes the connection.
  refusing->send_text(R"({"type":"error","code":"version_mismatch","message":"Protocol version 1 is not supported"})");
  ASSERT_TRUE(expect_event<event::Error>(runtime, *client));
  auto disconnected = expect_event<event::Disconnected>(runtime, *client);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->refusal, "version_mismatch - Protocol version 1 is not supported");
  EXPECT_TRUE(capture.contains("ERROR vantrel_host::network::signaling: The server refused the registration: "
                               "version_mismatch - Protocol version 1 is not supported"));
  EXPECT_TRUE(refusing->wait_closed());
  // No new connection within 1.5 s shows that the client did not retry after the refusal.
  EXPECT_FALSE(server.next_connection(1500ms));
}

TEST(SignalingClient, TurnsServerMessagesIntoEventsAndSkipsJunk) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  FakeSignalingServer server;
  auto registered = registered_client(runtime, server);
  ASSERT_TRUE(registered);
  auto& [client, connection, session] = *registered;

  const std::string peer = "0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f";
  // None of the messages sent before peer_joined may produce an event. They are unparsable text, a
  // server ping, an unknown error code, a binary frame, a WebSocket ping, a pong with an extra
  // field, a kicked message, an empty window list and a session status.
  connection->send_text("{not json");
  connection->send_text(R"({"type":"ping"})");
  connection->send_text(R"({"type":"error","code":"no_such_code","message":"x"})");
  connection->send_binary(std::string("\x01\x02\x03", 3));
  connection->send_ping("are you there");
  // The WebSocket pong must arrive while the client keeps reading its messages.
  EXPECT_TRUE(connection->wait_pong("are you there"));
  connection->send_text(R"({"type":"pong","extra":1})");
  connection->send_text(R"({"type":"kicked","reason":"no"})");
  connection->send_text(R"({"type":"window_list","windows":[]})");
  connection->send_text(R"({"type":"session_status","session_id":")" + session +
                        R"(","client_count":2,"max_clients":10,"expires_in_secs":3600,"password_protected":true})");
  connection->send_text(R"({"type":"peer_joined","peer_id":")" + peer + R"("})");
  connection->send_text(R"({"type":"relay","from":")" + peer + R"(","payload":{"type":"answer","sdp":"s"}})");
  connection->send_text(R"({"type":"error","code":"invalid_password","message":"Wrong password"})");
  connection->send_text(R"({"type":"peer_left","peer_id":")" + peer + R"("})");

  // Junk and messages without an event produce nothing: the next events are these, in order.
  auto joined = expect_event<event::PeerJoined>(runtime, *client);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->peer_id.to_string(), peer);
  auto relay = expect_event<event::Relay>(runtime, *client);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->payload, (nlohmann::json{{"type", "answer"}, {"sdp", "s"}}));
  auto error = expect_event<event::Error>(runtime, *client);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Wrong password");
  ASSERT_TRUE(expect_event<event::PeerLeft>(runtime, *client));

  const auto lines = capture.sink().lines_of(kTarget);
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // Exactly three of the junk texts fail to parse. The others are logged at their own levels, and
  // none of them counts as a connection error.
  EXPECT_EQ(count("WARN Failed to parse server message: "), 3);
  EXPECT_EQ(count("WARN Host received unexpected Kicked message"), 1);
  EXPECT_EQ(count("DEBUG Pong received"), 1);
  EXPECT_EQ(count("DEBUG Session " + session + " status: 2 clients, expires in 3600 seconds"), 1);
  EXPECT_EQ(count("INFO Peer joined: " + peer), 1);
  EXPECT_EQ(count("DEBUG Relay from " + peer + ": "), 1);
  EXPECT_EQ(count("ERROR Server error: invalid_password - Wrong password"), 1);
  EXPECT_EQ(count("INFO Peer left: " + peer), 1);
  EXPECT_EQ(count("ERROR Signaling connection error"), 0);
}

// With a 200 ms interval, two pings follow the registration even though the server never answers
// it.
TEST(SignalingClient, PingsOnePeriodAfterRegistering) {
  vantrel::async::Runtime runtime(2);
  FakeSignalingServer server;
  SignalingClientOptions options;
  options.ping_interval = 200ms;
  auto client = connect(runtime, server.url(), std::nullopt, options);
  auto connection = server.next_connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(parse(connection->next_text())["type"], "register");
  EXPECT_EQ(connection->next_text(), R"({"type":"ping"})");
  EXPECT_EQ(connection->next_text(), R"({"type":"ping"})");
}

TEST(SignalingClient, MessagesQueuedWhileDisconnectedFollowTheNextRegistrationInOrder) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  // The port is picked first, so that two fake servers can take it in turn while the client's URL
  // stays the same.
  const std::uint16_t port = unused_port();
  // A first session, so that the queue has been waited on (and those waits cancelled) before. Its
  // server listens before the client starts: a first attempt refused would make the first event
  // Reconnecting.
  std::optional<FakeSignalingServer> first(std::in_place, port);
  auto client = connect(runtime, "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  {
    auto connection = first->next_connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->next_text());
    connection->send_registered();
    ASSERT_TRUE(expect_event<event::Registered>(runtime, *client));
    ASSERT_TRUE(runtime.block_on(client->send_window_list({window(100)})));
    // While connected, a sent window list goes out at once and is identified here by its
    // window_id.
    EXPECT_EQ(parse(connection->next_text())["windows"][0]["window_id"], 100);
  }
  first.reset();  // the server goes away: nothing listens on the port any more
  // Waiting for the refusal to be logged puts the client in its retry loop before any message is
  // queued.
  ASSERT_TRUE(vantrel_test::eventually([&] { return capture.contains("Connection refused to 127.0.0.1:"); }, 20s));
  EXPECT_TRUE(capture.contains("ERROR vantrel_host::network::signaling: Signaling connection error: Connection refused to 127.0.0.1:" +
                               std::to_string(port) + ". Is the signaling server running? Try: vantrel-signaling --port " +
                               std::to_string(port)));

  // Each of the kSignalingQueueCapacity sends must finish within 5 s while disconnected, which
  // fills the queue. The test treats the 33rd as the first that does not fit.
  for (std::uint64_t i = 1; i <= kSignalingQueueCapacity; ++i) ASSERT_TRUE(queued_within(runtime, *client, i)) << i;
  // The 33rd waits for room in the queue.
  std::atomic<bool> thirty_third_sent{false};
  // The send is spawned rather than awaited, so that the test thread can check after 300 ms that
  // it has not finished.
  vantrel::async::spawn(runtime.executor(), [&]() -> vantrel::async::awaitable<void> {
    std::vector<vantrel_shared::types::WindowInfo> windows{window(33)};
    auto status = co_await client->send_window_list(std::move(windows));
    thirty_third_sent = status.ok();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(thirty_third_sent.load());

  // The new server binds the same port. The 60 s timeout covers back-off waits that have grown
  // during the outage.
  FakeSignalingServer second(port);
  auto connection = second.next_connection(60s);
  ASSERT_TRUE(connection);
  // After the register message, all 33 window lists arrive in order; the 33rd got into the queue
  // once room appeared.
  EXPECT_EQ(parse(connection->next_text())["type"], "register");
  for (std::uint64_t i = 1; i <= 33; ++i) {
    auto message = parse(connection->next_text());
    ASSERT_EQ(message["type"], "window_list");
    EXPECT_EQ(message["windows"][0]["window_id"], i);
  }
  EXPECT_TRUE(vantrel_test::eventually([&] { return thirty_third_sent.load(); }));

  connection->send_registered();
  // The events queued during the outage come first: Reconnecting with attempt 1, possibly further
  // attempts, and then Reconnected once this answer has been read.
  auto reconnecting = expect_event<event::Reconnecting>(runtime, *client);
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(reconnecting->attempt, 1u);
  std::optional<SignalingEvent> next;
  do {
    next = next_event(runtime, *client);
  } while (next && std::holds_alternative<event::Reconnecting>(*next));
  EXPECT_TRUE(next && std::holds_alternative<event::Reconnected>(*next));
}

TEST(SignalingClient, StopClosesTheConnectionPromptly) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  FakeSignalingServer server;
  auto registered = registered_client(runtime, server);  // pings only every 30 s: nothing else wakes it
  ASSERT_TRUE(registered);
  auto& [client, connection, session] = *registered;

  const auto stopped_at = std::chrono::steady_clock::now();
  // stop must wake the connection task at once. The server then sees a close frame from the client
  // rather than a dropped socket.
  client->stop();
  EXPECT_TRUE(connection->wait_closed(15s));
  EXPECT_TRUE(connection->client_sent_close());
  EXPECT_TRUE(expect_event<event::Disconnected>(runtime, *client, 15s));
  // Without the wake-up it would wait for the next ping, 30 s away.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 20s);
  EXPECT_TRUE(capture.contains("INFO vantrel_host::network::signaling: Shutdown signal received, closing connection"));
  EXPECT_TRUE(capture.contains("INFO vantrel_host::network::signaling: Signaling connection closed normally"));
}

TEST(SignalingClient, DroppedConnectionIsRetriedAndStopDuringBackOffEndsTheTask) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  FakeSignalingServer server;
  auto registered = registered_client(runtime, server);
  ASSERT_TRUE(registered);
  auto& [client, connection, session] = *registered;

  // A connection dropped without a close frame is logged as a WebSocket error and leads to a
  // back-off wait. A stop during that wait must still end the task with Disconnected.
  connection->drop();
  ASSERT_TRUE(vantrel_test::eventually([&] { return capture.contains("before reconnecting..."); }));
  EXPECT_TRUE(capture.contains("ERROR vantrel_host::network::signaling: Signaling connection error: WebSocket"));
  client->stop();
  EXPECT_TRUE(expect_event<event::Disconnected>(runtime, *client, 10s));
  EXPECT_TRUE(capture.contains("INFO vantrel_host::network::signaling: Signaling client shutdown requested"));
  // No event is left after Disconnected.
  EXPECT_FALSE(runtime.block_on(client->next_event()));
}

TEST(SignalingClient, KeepsTheAttemptCounterAndBackOffAcrossASuccessfulSession) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  const std::uint16_t port = unused_port();
  auto client = connect(runtime, "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  // Counts back-off lines. Three of them mean three failed attempts against the unused port, with
  // waits based on 1 s, 2 s and 4 s.
  auto waits = [&] { return capture.sink().count("before reconnecting..."); };
  ASSERT_TRUE(vantrel_test::eventually([&] { return waits() == 3; }, 20s));  // 1 s, 2 s, then 4 s

  FakeSignalingServer server(port);
  auto connection = server.next_connection(20s);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->next_text());
  connection->send_registered();
  // The failed attempts were reported as Reconnecting with attempts 1, 2 and 3, and the answered
  // registration then gives Reconnected.
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    auto reconnecting = expect_event<event::Reconnecting>(runtime, *client);
    ASSERT_TRUE(reconnecting);
    EXPECT_EQ(reconnecting->attempt, attempt);
  }
  ASSERT_TRUE(expect_event<event::Reconnected>(runtime, *client));

  connection->drop();
  ASSERT_TRUE(vantrel_test::eventually([&] { return waits() == 4; }));
  // The fourth failure waits 8 s × [0.8, 1.2): the base was not reset by the session.
  std::string wait_line;
  for (const auto& line : capture.sink().lines_of(kTarget)) {
    if (line.starts_with("INFO Waiting ")) wait_line = line;
  }
  // The wait line reads "INFO Waiting <seconds>s before reconnecting...", and stod parses the
  // leading number. With an 8 s base and a factor in [0.8, 1.2), the value lies in [6.4, 9.6).
  const double seconds = std::stod(wait_line.substr(std::string("INFO Waiting ").size()));
  EXPECT_TRUE(wait_line.ends_with("s before reconnecting...")) << wait_line;
  EXPECT_GE(seconds, 6.4) << wait_line;
  EXPECT_LT(seconds, 9.6) << wait_line;
  client->stop();
  EXPECT_TRUE(expect_event<event::Disconnected>(runtime, *client, 10s));
}

TEST(SignalingClient, DroppingTheHandleEndsATaskBlockedOnAFullEventQueue) {
  vantrel::async::Runtime runtime(2);
  FakeSignalingServer server;
  auto client = connect(runtime, server.url());
  auto connection = server.next_connection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->next_text());
  connection->send_registered();
  // Forty peer_joined messages arrive and nobody reads the events. The client task blocks while
  // handing one over, and the connection stays open until the handle is destroyed.
  for (int i = 0; i < 40; ++i) {
    connection->send_text(R"({"type":"peer_joined","peer_id":"0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f"})");
  }
  // Nobody reads the events: the task waits to hand over the 33rd until the handle goes.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(connection->wait_closed(100ms));
  client.reset();
  EXPECT_TRUE(connection->wait_closed(10s));
}

class SignalingClientTls : public ::testing::Test {
 protected:
  // One directory and one authority are shared by every test in the suite. They are created once,
  // and TearDownTestSuite deletes the authority before the directory it lives in.
  static void SetUpTestSuite() {
    directory_ = new vantrel_test::TempDir();
    authority_ = new vantrel_test::TestCertificateAuthority(directory_->path());
  }
  static void TearDownTestSuite() {
    delete authority_;
    delete directory_;
  }
  // SSL_CERT_FILE is set on each attempt and cleared after each test, so it does not carry over
  // into other tests.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Runs a client against a TLS server holding `certificate` until it registers or reports a
  // connection error; returns the error line, or "" when it registered.
  std::string attempt(const vantrel_test::ServerCertificate& certificate, bool trust_authority) {
    if (trust_authority) {
      setenv("SSL_CERT_FILE", authority_->certificate().c_str(), 1);
    } else {
      // Pointing at a bundle that does not exist leaves the client with no trusted authority.
      setenv("SSL_CERT_FILE", (directory_->path() / "no-such-bundle.pem").c_str(), 1);
    }
    vantrel::log::ScopedCapture capture;
    vantrel::async::Runtime runtime(2);
    vantrel_test::SignalingServerOptions options;
    options.args = {"--tls-cert", certificate.certificate.string(), "--tls-key", certificate.key.string()};
    SignalingServer server(options);
    // ws_url("localhost") makes the client check the server's certificate against the name
    // localhost.
    auto client = connect(runtime, server.ws_url("localhost"));
    EXPECT_TRUE(vantrel_test::eventually(
        [&] { return capture.contains("Registered with session") || capture.contains("Signaling connection error"); },
        20s));
    for (const auto& line : capture.sink().lines_of(kTarget)) {
      // Returns the text after the first ": " of the error line, which is the connect-error
      // message.
      if (line.starts_with("ERROR Signaling connection error: ")) return line.substr(line.find(": ") + 2);
    }
    EXPECT_TRUE(capture.contains("INFO vantrel_host::network::signaling: Connecting with TLS to wss://localhost:"));
    return "";
  }

  static inline vantrel_test::TempDir* directory_ = nullptr;
  static inline vantrel_test::TestCertificateAuthority* authority_ = nullptr;
};

TEST_F(SignalingClientTls, AcceptsACertificateFromTheTrustStoreForTheRightName) {
  auto certificate = authority_->issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  EXPECT_EQ(attempt(certificate, true), "");
}

TEST_F(SignalingClientTls, RefusesAnUntrustedAuthorityAndAnotherHostName) {
  auto right_name = authority_->issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  auto other_name = authority_->issue("other", {"DNS:other.example"});
  // There are two failing cases: the right name from an untrusted authority, and a trusted
  // authority for a different name. Both must produce the TLS error message with its hint.
  for (auto [certificate, trusted] : {std::pair{right_name, false}, std::pair{other_name, true}}) {
    const std::string error = attempt(certificate, trusted);
    EXPECT_TRUE(error.starts_with("TLS/SSL error connecting to localhost:")) << error;
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with(". Try using ws:// instead of wss:// for local testing.")) << error;
  }
}

}  // namespace
