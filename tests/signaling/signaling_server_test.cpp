// The real vantrel-signaling on loopback: admission, routing, limits, shutdown and static files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "process.hpp"
#include "server_peers.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::join;
using vantrel_test::Peer;
using vantrel_test::registration;
using vantrel_test::relay;
using vantrel_test::ServerPeers;
using vantrel_test::session_config;
using vantrel_test::SignalingServer;
using vantrel_test::WsTestClient;

// Fixture giving each test its own running SignalingServer and a ServerPeers bound to it. The
// helpers only forward to peers or to ServerPeers' statics, so test bodies can call them without
// qualification.
class SignalingServerTest : public ::testing::Test {
 protected:
  // A null config leaves the session on the server's defaults.
  // SessionStatusCountsRemotesAndLifetime checks those as ten remotes and 86400 seconds.
  Peer host(json config = nullptr) { return peers.host(config); }
  // Returns a connection that has asked to join session, with the password only if one is given.
  // Its reply is still unread, so callers read either the registered message or the error
  // themselves.
  Peer remote(const std::string& session, std::optional<std::string> password = std::nullopt) {
    return peers.remote(session, password);
  }
  // Returns a remote already in host_peer's session, whose id the tests use as a relay target. A
  // password is needed only when the host's session has one, as in
  // SessionStatusCountsRemotesAndLifetime.
  Peer admitted(Peer& host_peer, std::optional<std::string> password = std::nullopt) {
    return peers.admitted(host_peer, password);
  }
  // Gives the code of the client's next error message, so cases compare plain strings such as
  // "session_full".
  static std::string next_error(WsTestClient& ws) { return ServerPeers::next_error(ws); }
  // Callers use this to show that the connection is still open and that nothing more was sent to
  // it.
  static bool nothing_pending(WsTestClient& ws) { return ServerPeers::nothing_pending(ws); }

  // server is declared before peers, so it is built first and peers{server} binds to a running
  // server. Destruction runs in reverse, so the peers go before the server.
  SignalingServer server;
  ServerPeers peers{server};
};

// session_config takes a password, max_clients and timeout_secs, as
// SessionStatusCountsRemotesAndLifetime confirms. So expiring lives one second and small holds one
// remote, and occupant fills that seat before the "full" case tries it.
TEST_F(SignalingServerTest, AdmitsRemotesByPasswordRoomAndLifetime) {
  Peer expiring = host(session_config(std::nullopt, 10, 1));
  // The clock is read right after the expiring host registers, so the later wait counts from the
  // start of its one-second lifetime.
  const auto expiring_since = std::chrono::steady_clock::now();
  Peer open = host();
  Peer locked = host(session_config("pw"));
  Peer small = host(session_config(std::nullopt, 1));
  Peer occupant = admitted(small);

  struct Case {
    std::string name, session;
    std::optional<std::string> password;
    std::string error;  // "" when admitted
  };
  // Every case opens a fresh remote, so a refusal in one case cannot affect the next. The
  // lowercase "PW" and the empty string show that the comparison is exact and that an empty
  // password is not the same as a missing one.
  const std::vector<Case> cases = {
      {"unknown session", "3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63", std::nullopt, "session_not_found"},
      {"no password", locked.session, std::nullopt, "password_required"},
      {"wrong password", locked.session, "PW", "invalid_password"},
      {"empty password", locked.session, "", "invalid_password"},
      {"right password", locked.session, "pw", ""},
      {"full", small.session, std::nullopt, "session_full"},
      {"open session, any password", open.session, "whatever", ""},
  };
  for (const auto& c : cases) {
    Peer r = remote(c.session, c.password);
    if (c.error.empty()) {
      auto reply = r.ws->next_json();
      EXPECT_TRUE(reply && (*reply)["type"] == "registered" && (*reply)["session_id"] == c.session) << c.name;
    } else {
      EXPECT_EQ(next_error(*r.ws), c.error) << c.name;
      EXPECT_TRUE(nothing_pending(*r.ws)) << c.name;  // refused, but still connected
    }
  }

  // sleep_until measures from registration, so time spent on the cases counts toward the wait.
  // 1500 ms is one second of lifetime plus half a second of slack.
  std::this_thread::sleep_until(expiring_since + 1500ms);
  Peer late = remote(expiring.session);
  EXPECT_EQ(next_error(*late.ws), "session_expired");
  // The hash of "pw" is computed with the shared protocol function and must not show up anywhere
  // in the server's log.
  EXPECT_EQ(server.output().find(vantrel_shared::protocol::hash_password("pw")), std::string::npos);
}

// A window list is forwarded to remotes already present. A remote that joins later gets, in order:
// registered, then peer_joined naming the host, then the latest list. Meanwhile the host learns
// the newcomer's client_id.
TEST_F(SignalingServerTest, RemoteHearsTheHostAndItsLatestWindowList) {
  Peer h = host();
  const json windows = json::array(
      {{{"window_id", 7}, {"pid", 1}, {"title", "Mix"}, {"app_name", "Ardour"}, {"permission", "observe"}, {"width", 10}, {"height", 20}}});
  Peer early = admitted(h);
  h.ws->send_json({{"type", "window_list"}, {"windows", windows}});
  // The remote receives exactly the JSON the host sent, with nothing added or dropped.
  EXPECT_EQ(early.ws->next_json(), (json{{"type", "window_list"}, {"windows", windows}}));

  // late joins only after the list was sent, so the list it receives can only come from the
  // server's stored copy.
  Peer late = remote(h.session);
  auto registered = late.ws->next_json();
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)["type"], "registered");
  EXPECT_EQ(late.ws->next_json(), (json{{"type", "peer_joined"}, {"peer_id", h.id}}));
  EXPECT_EQ(late.ws->next_json(), (json{{"type", "window_list"}, {"windows", windows}}));
  // value_or(json()) turns a missing message into null, so the check fails instead of
  // dereferencing an empty optional.
  EXPECT_EQ(h.ws->next_of_type("peer_joined").value_or(json())["peer_id"], (*registered)["client_id"]);

  // Only the host sends window lists.
  late.ws->send_json({{"type", "window_list"}, {"windows", json::array()}});
  EXPECT_EQ(next_error(*late.ws), "unauthorized");
}

// Each malformed registration is sent on a new raw connection. Versions 2 and 0 fail the version
// check, while a "remote" role and a config with a null name, a plain-text password_hash and a
// zero timeout fail as invalid_input.
TEST_F(SignalingServerTest, RefusesOtherVersionsAndMalformedRegistrations) {
  struct Case {
    json message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {registration(nullptr, 2), "version_mismatch"},
      {registration(nullptr, 0), "version_mismatch"},
      {registration(nullptr, 1, "remote"), "invalid_input"},
      {registration({{"name", nullptr}, {"password_hash", "plain-text"}, {"max_clients", 10}, {"timeout_secs", 0}}),
       "invalid_input"},
  };
  for (const auto& c : cases) {
    WsTestClient ws(server.port());
    ws.send_json(c.message);
    EXPECT_EQ(next_error(ws), c.error) << c.message.dump();
  }
  // A connection that already hosts a session cannot register a second time.
  Peer h = host();
  h.ws->send_json(registration());
  EXPECT_EQ(next_error(*h.ws), "invalid_input");  // already registered
}

// The server fills in "from" with the sender's id and passes the payload on unchanged. The payload
// may be any JSON value, a string here. nlohmann objects compare by key, so the order of "sdp" and
// "type" in the expected value does not matter.
TEST_F(SignalingServerTest, RelaysOnlyBetweenAHostAndItsOwnRemotes) {
  Peer host_a = host();
  Peer remote_a = admitted(host_a);
  Peer remote_a2 = admitted(host_a);
  Peer host_b = host();
  Peer remote_b = admitted(host_b);
  WsTestClient stranger(server.port());

  host_a.ws->send_json(relay(remote_a.id, {{"type", "offer"}, {"sdp", "a"}}));
  EXPECT_EQ(remote_a.ws->next_json(), (json{{"type", "relay"}, {"from", host_a.id}, {"payload", {{"sdp", "a"}, {"type", "offer"}}}}));
  remote_a.ws->send_json(relay(host_a.id, "any JSON value"));
  EXPECT_EQ(host_a.ws->next_json(), (json{{"type", "relay"}, {"from", remote_a.id}, {"payload", "any JSON value"}}));

  struct Case {
    std::string name;
    WsTestClient& sender;
    std::string to;
  };
  // The Case holds the sender by reference, so the vector does not copy the clients. Every
  // refusal, including one from a client that never registered, is the same invalid_input error
  // rather than unauthorized.
  const std::vector<Case> refused = {
      {"host to another session's remote", *host_a.ws, remote_b.id},
      {"remote to another session's host", *remote_a.ws, host_b.id},
      {"remote to a remote of its own session", *remote_a.ws, remote_a2.id},
      {"remote to itself", *remote_a.ws, remote_a.id},
      {"unregistered client to a host", stranger, host_a.id},
      {"host to an unknown id", *host_a.ws, "3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63"},
  };
  for (const auto& c : refused) {
    c.sender.send_json(relay(c.to, {{"type", "ice"}}));
    EXPECT_EQ(next_error(c.sender), "invalid_input") << c.name;
  }
  // No other client received anything, which shows the refused relays were dropped and not
  // delivered. stranger is left out of this loop because its error was already read above.
  for (WsTestClient* ws : {host_a.ws.get(), remote_a.ws.get(), remote_a2.ws.get(), host_b.ws.get(), remote_b.ws.get()}) {
    EXPECT_TRUE(nothing_pending(*ws));
  }
}

TEST_F(SignalingServerTest, BadInputIsAnsweredAndTheConnectionKept) {
  WsTestClient ws(server.port());
  for (const std::string& junk : {std::string("{not json"), std::string(R"({"type":"shout"})"),
                                  std::string(R"({"type":"join_session"})"), std::string("[1,2]")}) {
    ws.send_text(junk);
    EXPECT_EQ(next_error(ws), "invalid_message") << junk;
  }
  ws.send_binary("\x01\x02");
  EXPECT_EQ(next_error(ws), "invalid_message");
  for (const char* needs_session : {R"({"type":"leave_session"})", R"({"type":"get_session_status"})",
                                    R"({"type":"kick_client","client_id":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63","reason":null})"}) {
    ws.send_text(needs_session);
    EXPECT_EQ(next_error(ws), "unauthorized") << needs_session;
  }
  EXPECT_TRUE(nothing_pending(ws));
}

// The size cap depends on membership. An unregistered client is closed for 5000 bytes, and a
// member for 40 << 10 = 40960 bytes. The close comes before any routing error, unlike the
// unregistered relay in RelaysOnlyBetweenAHostAndItsOwnRemotes.
TEST_F(SignalingServerTest, OversizedFrameClosesTheConnectionAndOthersCarryOn) {
  Peer h = host();
  // Before joining, a few KiB; after, a member's relay cap.
  WsTestClient big(server.port());
  big.send_json(relay(h.id, std::string(5000, 'x')));
  EXPECT_TRUE(big.wait_closed());
  // 1009 is the standard WebSocket close code for a message too big.
  EXPECT_EQ(big.close_code(), 1009);
  Peer big_member = admitted(h);
  big_member.ws->send_json(relay(h.id, std::string(40 << 10, 'x')));
  EXPECT_TRUE(big_member.ws->wait_closed());
  // Closing an oversized member also ends its membership, so its host is told at once.
  EXPECT_EQ(h.ws->next_json(), (json{{"type", "peer_left"}, {"peer_id", big_member.id}}));
  // Just under a member's relay cap is fine.
  Peer r = admitted(h);
  // (32 << 10) - 200 = 32568 bytes of payload, which leaves 200 of the 32768 bytes for the rest of
  // the relay message.
  r.ws->send_json(relay(h.id, std::string((32 << 10) - 200, 'y')));
  auto relayed = h.ws->next_of_type("relay");
  ASSERT_TRUE(relayed);
  EXPECT_EQ((*relayed)["payload"].get<std::string>().size(), (32u << 10) - 200);
}

// One unregistered connection sends up to 2000 pings as fast as it can. The drain loop reads until
// five quiet seconds pass, counting pongs and watching for rate_limited.
TEST_F(SignalingServerTest, FloodIsRateLimitedThenClosed) {
  WsTestClient flooder(server.port());
  int pongs = 0;
  bool limited = false;
  // Sending stops early once the server has closed the connection, instead of trying all 2000
  // writes.
  for (int i = 0; i < 2000 && !flooder.closed(); ++i) flooder.send_json({{"type", "ping"}});
  while (auto message = flooder.next_json(5s)) {
    if ((*message)["type"] == "pong") ++pongs;
    if ((*message)["type"] == "error" && (*message)["code"] == "rate_limited") limited = true;
  }
  EXPECT_TRUE(limited);
  EXPECT_GE(pongs, 20);  // the burst of a connection that has not joined yet
  // Fewer than 2000 pongs shows the limit cut the flood short.
  EXPECT_LT(pongs, 2000);
  EXPECT_TRUE(flooder.wait_closed());
  // 1008 is the standard WebSocket close code for a policy violation.
  EXPECT_EQ(flooder.close_code(), 1008);

  // A new connection starts with no pending penalty, which shows the limit applied to the
  // flooder's connection and not to the whole server.
  WsTestClient calm(server.port());
  EXPECT_TRUE(nothing_pending(calm));
}

// When a host leaves, its session ends. Each remote gets kicked with a string reason and a normal
// close (1000), and later joins find no session.
TEST_F(SignalingServerTest, SessionEndsWhenItsHostLeavesOrDrops) {
  Peer h = host();
  Peer r = admitted(h);
  h.ws->send_json({{"type", "leave_session"}});
  auto kicked = r.ws->next_json();
  ASSERT_TRUE(kicked);
  EXPECT_EQ((*kicked)["type"], "kicked");
  EXPECT_TRUE((*kicked)["reason"].is_string());
  EXPECT_TRUE(r.ws->wait_closed());
  EXPECT_EQ(r.ws->close_code(), 1000);
  Peer late = remote(h.session);
  EXPECT_EQ(next_error(*late.ws), "session_not_found");

  // The same connection may host a new session; dropping it ends that one too.
  h.ws->send_json(registration());
  auto again = h.ws->next_of_type("registered");
  ASSERT_TRUE(again);
  h.session = (*again)["session_id"];
  Peer r2 = admitted(h);
  // Destroying the client drops the connection without any leave_session. The remote must still be
  // kicked.
  h.ws.reset();
  EXPECT_EQ(r2.ws->next_of_type("kicked").has_value(), true);
  EXPECT_TRUE(r2.ws->wait_closed());
}

// A remote that sends leave_session and one whose connection simply drops are both reported to the
// host as peer_left with their ids.
TEST_F(SignalingServerTest, RemoteLeavingOrDroppingIsReportedToTheHost) {
  Peer h = host();
  Peer leaving = admitted(h);
  Peer dropping = admitted(h);
  leaving.ws->send_json({{"type", "leave_session"}});
  EXPECT_EQ(h.ws->next_json(), (json{{"type", "peer_left"}, {"peer_id", leaving.id}}));
  dropping.ws.reset();
  EXPECT_EQ(h.ws->next_json(), (json{{"type", "peer_left"}, {"peer_id", dropping.id}}));
  // Having left, the remote may join again.
  leaving.ws->send_json(join(h.session));
  EXPECT_EQ(leaving.ws->next_of_type("registered").value_or(json())["session_id"], h.session);
}

// Only the host may kick, and only its own remotes. A remote trying it gets unauthorized, and a
// host naming another session's remote gets invalid_input.
TEST_F(SignalingServerTest, HostKicksItsOwnRemotesOnly) {
  Peer h = host();
  Peer r = admitted(h);
  Peer other = admitted(h);
  Peer foreign_host = host();
  Peer foreign = admitted(foreign_host);

  other.ws->send_json({{"type", "kick_client"}, {"client_id", r.id}, {"reason", nullptr}});
  EXPECT_EQ(next_error(*other.ws), "unauthorized");
  h.ws->send_json({{"type", "kick_client"}, {"client_id", foreign.id}, {"reason", nullptr}});
  EXPECT_EQ(next_error(*h.ws), "invalid_input");

  // The kick reason is passed on unchanged. The kicked remote is closed and the host gets
  // peer_left.
  h.ws->send_json({{"type", "kick_client"}, {"client_id", r.id}, {"reason", "too loud"}});
  EXPECT_EQ(r.ws->next_json(), (json{{"type", "kicked"}, {"reason", "too loud"}}));
  EXPECT_TRUE(r.ws->wait_closed());
  EXPECT_EQ(h.ws->next_json(), (json{{"type", "peer_left"}, {"peer_id", r.id}}));
  // The refused kicks reached neither the host nor the foreign remote.
  EXPECT_TRUE(nothing_pending(*h.ws));
  EXPECT_TRUE(nothing_pending(*foreign.ws));
}

// Host and remote see the same status. client_count is 1 with one remote admitted, so the host is
// not counted.
TEST_F(SignalingServerTest, SessionStatusCountsRemotesAndLifetime) {
  Peer h = host(session_config("pw", 4, 3600));
  Peer r = admitted(h, "pw");
  for (WsTestClient* ws : {h.ws.get(), r.ws.get()}) {
    ws->send_json({{"type", "get_session_status"}});
    // next_of_type skips any other message queued on the connection, so only the status reply is
    // examined.
    auto status = ws->next_of_type("session_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["session_id"], h.session);
    EXPECT_EQ((*status)["client_count"], 1);
    EXPECT_EQ((*status)["max_clients"], 4);
    // The lower bound of 3500 allows for time passing between creating the session and asking for
    // its status.
    EXPECT_GT((*status)["expires_in_secs"].get<std::uint64_t>(), 3500u);
    EXPECT_LE((*status)["expires_in_secs"].get<std::uint64_t>(), 3600u);
    EXPECT_EQ((*status)["password_protected"], true);
  }
  // Without a config: ten remotes, a day.
  Peer plain = host();
  plain.ws->send_json({{"type", "get_session_status"}});
  auto status = plain.ws->next_json();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["max_clients"], 10);
  EXPECT_EQ((*status)["expires_in_secs"], 86400);
  EXPECT_EQ((*status)["password_protected"], false);
}

// The sleeper never reads again, so messages for it pile up. The test keeps relaying 32568-byte
// chunks until the host hears peer_left or 40 seconds pass.
TEST_F(SignalingServerTest, DropsARemoteThatDoesNotRead) {
  Peer h = host();
  Peer sleeper = admitted(h);  // never reads again
  // Relays of the largest size, at about the host's own byte rate (1 MiB/s), until the sleeper's
  // socket buffers and then its queue on the server are full.
  const std::string chunk((32 << 10) - 200, 'z');
  bool left = false;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (!left && std::chrono::steady_clock::now() < until) {
    h.ws->send_json(relay(sleeper.id, chunk));
    // Waiting up to 30 ms for a reply on each turn paces the sends. About 32568 bytes every 30 ms
    // keeps under the host's limit, and any error, rate_limited included, fails the test at once.
    if (auto message = h.ws->next_json(30ms)) {
      ASSERT_NE((*message)["type"], "error") << message->dump();
      left = (*message)["type"] == "peer_left";
    }
  }
  EXPECT_TRUE(left);
  // eventually polls because the log line may be written after the host has already been told.
  EXPECT_TRUE(vantrel_test::eventually([&] { return server.output().find("Dropping client " + sleeper.id) != std::string::npos; }));
}

// The first signal starts shutdown. Every connection, even one that never registered, gets
// server_shutdown and close code 1001 (going away), and the process exits with status 0.
TEST_F(SignalingServerTest, SigtermClosesEveryConnectionAndExitsZero) {
  Peer h = host();
  Peer r = admitted(h);
  WsTestClient idle(server.port());
  EXPECT_TRUE(nothing_pending(idle));
  server.terminate();
  server.process().signal(SIGINT);  // a second signal while it drains changes nothing
  for (WsTestClient* ws : {h.ws.get(), r.ws.get(), &idle}) {
    EXPECT_EQ(next_error(*ws), "server_shutdown");
    EXPECT_TRUE(ws->wait_closed());
    EXPECT_EQ(ws->close_code(), 1001);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.output().find("Signaling server stopped"), std::string::npos);
}

// Each case runs the binary with its arguments and environment. Bad values and incomplete pairs
// exit with 2. Settings that parse but fail when used, such as a missing path or an unusable bind
// address, exit with 1. Every failure writes to stderr.
TEST(SignalingServerOptions, RefusesBadArguments) {
  const std::string binary = SignalingServer::binary_path();
  vantrel_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> env = {};
  };
  // Every case has at least two arguments, because the failure message reads c.args[1]. Port 70000
  // is above 65535.
  const std::vector<Case> cases = {
      {{"--port", "70000"}, 2},
      {{"--tls-cert", "x.pem"}, 2},                       // a certificate needs its key
      {{"--web-root", "/", "--no-web-root"}, 2},
      {{"--web-root", (dir / "missing").string()}, 1},
      {{"--tls-cert", (dir / "missing.pem").string(), "--tls-key", (dir / "missing.key").string()}, 1},
      {{"--bind", "not-an-address", "--port", "0"}, 1},
      {{"--turn-url", "turn:relay.test:3478"}, 2},                      // a relay needs its secret
      {{"--turn-secret", "x"}, 2},                                      // and a secret its relay
      {{"--turn-url", "stun:relay.test:3478", "--turn-secret", "x"}, 2},  // not a TURN URL
      // Settings from the environment are checked like the command line's.
      {{"--port", "0"}, 2, {{"VANTREL_SIGNALING_TLS_CERT", "x.pem"}}},
      {{"--bind", "127.0.0.1"}, 2, {{"VANTREL_SIGNALING_PORT", "http"}}},
      {{"--port", "0"}, 2, {{"VANTREL_SIGNALING_TURN_URL", "turn:relay.test:3478"}}},
      {{"--port", "0"}, 1, {{"VANTREL_SIGNALING_WEB_ROOT", (dir / "missing").string()}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vantrel_test::ProcessOptions options;
    options.set_env = c.env;
    auto result = vantrel_test::run(argv, options);
    EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.args[1] << " " << c.env.size();
    EXPECT_FALSE(result.err.empty());
  }
}

// The packaged service passes no arguments: every setting comes from a variable named after its
// option, and a command line (here the helper's --port 0 --bind 127.0.0.1) wins over it.
TEST(SignalingServerOptions, SettingsComeFromTheEnvironmentAndTheCommandLineWins) {
  vantrel_test::TempDir dir;
  std::filesystem::create_directories(dir / "site");
  vantrel_test::write_file(dir / "site" / "index.html", "site from the environment");
  vantrel_test::SignalingServerOptions options;
  // Port 1 and a bad bind address from the environment would fail, but the helper's command line
  // overrides them. The TURN variable holds two comma-separated URLs, and the secret is read from
  // VANTREL_TURN_SECRET.
  options.env = {
      {"VANTREL_SIGNALING_WEB_ROOT", (dir / "site").string()},
      {"VANTREL_SIGNALING_TURN_URL", "turn:relay.test:3478,turns:relay.test:5349"},
      {"VANTREL_TURN_SECRET", "relay secret"},
      {"VANTREL_SIGNALING_TURN_CREDENTIAL_LIFETIME", "600"},
      {"VANTREL_SIGNALING_SESSION_LIFETIME", ""},  // empty: the default, not an error
      {"VANTREL_SIGNALING_PORT", "1"},
      {"VANTREL_SIGNALING_BIND", "not-an-address"},
  };
  SignalingServer server(options);
  // The server came up on the port given on the command line, not port 1 from the environment.
  EXPECT_NE(server.port(), 1);

  auto page = vantrel_test::http_request(server.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "site from the environment");
  ServerPeers peers(server);
  Peer host = peers.host();
  // The host asks for its own session with its own id, which counts as membership.
  const auto ice = json::parse(
      vantrel_test::http_request(server.port(), "GET", "/ice-servers?session=" + host.session + "&client=" + host.id)
          .body);
  EXPECT_EQ(ice["ttl"], 600);
  ASSERT_EQ(ice["iceServers"].size(), 1u) << ice.dump();
  // Both comma-separated URLs end up in a single entry.
  EXPECT_EQ(ice["iceServers"][0]["urls"], json::array({"turn:relay.test:3478", "turns:relay.test:5349"}));
}

TEST(SignalingServerStaticFiles, ServesTheWebRootAndNothingOutsideIt) {
  namespace fs = std::filesystem;
  vantrel_test::TempDir dir;
  const fs::path root = dir / "site";
  fs::create_directories(root / "sub");
  vantrel_test::write_file(dir / "secret.txt", "outside secret");
  const std::map<std::string, std::string> files = {
      {"index.html", "<h1>viewer</h1>"}, {"app.js", "js"},     {"mod.mjs", "mjs"},   {"style.css", "css"},
      {"data.json", "{}"},              {"img.png", "png"},   {"icon.svg", "svg"},  {"favicon.ico", "ico"},
      {"sub/index.html", "sub index"},  {"a b.txt", "space"},
  };
  for (const auto& [name, content] : files) vantrel_test::write_file(root / name, content);
  fs::create_symlink(dir / "secret.txt", root / "link-out.txt");
  fs::create_symlink(dir.path(), root / "dir-out");
  fs::create_symlink(root / "app.js", root / "link-in.js");
  mkfifo((root / "pipe").c_str(), 0600);

  vantrel_test::SignalingServerOptions options;
  options.args = {"--web-root", root.string()};
  SignalingServer server(options);

  struct Case {
    std::string method, target;
    int status;
    std::string body, content_type;
  };
  // The query string is ignored, /sub and /sub/ both serve that folder's index, %20 is decoded,
  // and dot segments that stay inside the root resolve. Every way of reaching secret.txt, whether
  // through "..", encoded or backslash forms, absolute paths or outward symlinks, gets 404.
  // Malformed percent codes, %00 and an absolute-form URL get 400.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "<h1>viewer</h1>", "text/html; charset=utf-8"},
      {"GET", "/index.html?v=2", 200, "<h1>viewer</h1>", "text/html; charset=utf-8"},
      {"GET", "/app.js", 200, "js", "text/javascript; charset=utf-8"},
      {"GET", "/mod.mjs", 200, "mjs", "text/javascript; charset=utf-8"},
      {"GET", "/style.css", 200, "css", "text/css; charset=utf-8"},
      {"GET", "/data.json", 200, "{}", "application/json"},
      {"GET", "/img.png", 200, "png", "image/png"},
      {"GET", "/icon.svg", 200, "svg", "image/svg+xml"},
      {"GET", "/favicon.ico", 200, "ico", "image/x-icon"},
      {"GET", "/sub/", 200, "sub index", "text/html; charset=utf-8"},
      {"GET", "/sub", 200, "sub index", "text/html; charset=utf-8"},
      {"GET", "/a%20b.txt", 200, "space", "text/plain; charset=utf-8"},
      {"GET", "/./sub/./index.html", 200, "sub index", "text/html; charset=utf-8"},
      {"GET", "/link-in.js", 200, "js", "text/javascript; charset=utf-8"},
      {"HEAD", "/app.js", 200, "", "text/javascript; charset=utf-8"},
      {"GET", "/missing.html", 404, "", ""},
      {"GET", "/../secret.txt", 404, "", ""},
      {"GET", "/sub/../../secret.txt", 404, "", ""},
      {"GET", "/%2e%2e/secret.txt", 404, "", ""},
      {"GET", "/%2E%2E%2Fsecret.txt", 404, "", ""},
      {"GET", "/sub/..%2f..%2fsecret.txt", 404, "", ""},
      {"GET", "/..\\secret.txt", 404, "", ""},
      {"GET", "//" + (dir / "secret.txt").string(), 404, "", ""},
      {"GET", (dir / "secret.txt").string(), 404, "", ""},
      {"GET", "http://127.0.0.1/../secret.txt", 400, "", ""},
      {"GET", "/link-out.txt", 404, "", ""},
      {"GET", "/dir-out/secret.txt", 404, "", ""},
      {"GET", "/pipe", 404, "", ""},
      {"GET", "/a%00b", 400, "", ""},
      {"GET", "/%zz", 400, "", ""},
      {"GET", "/%2", 400, "", ""},
      {"POST", "/", 405, "", ""},
      {"GET", "/ws", 426, "", ""},
  };
  for (const auto& c : cases) {
    auto reply = vantrel_test::http_request(server.port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    // The body is checked for the secret on every case, so error pages cannot leak it either.
    EXPECT_EQ(reply.body.find("outside secret"), std::string::npos) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.target;
      EXPECT_EQ(reply.content_type, c.content_type) << c.target;
      // Pages load only their own scripts and may not be framed.
      const std::string policy = reply.headers["content-security-policy"];
      EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << c.target << ": " << policy;
      EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
      EXPECT_EQ(reply.headers["x-frame-options"], "DENY");
    }
  }
}

// Members get the TURN relay with credentials made from its shared secret the way coturn checks
// them (use-auth-secret): "<expiry>:<id>" and base64(HMAC-SHA1(secret, user name)), computed
// here by the openssl tool.
TEST(SignalingServerIceServers, HandsOutShortLivedTurnCredentialsAndNeverTheSecret) {
  // -v makes the server log more, which gives the later check that the secret never appears in the
  // log more to catch.
  const std::string secret = "s3cr3t-of-the-relay";
  vantrel_test::SignalingServerOptions options;
  // --turn-url is repeated, and both values land in a single entry's urls.
  options.args = {"-v", "--turn-url", "turn:relay.test:3478", "--turn-url", "turns:relay.test:5349?transport=tcp",
                  "--turn-credential-lifetime", "600"};
  options.env = {{"VANTREL_TURN_SECRET", secret}};
  SignalingServer server(options);
  ServerPeers peers(server);
  Peer h = peers.host();
  Peer r = peers.admitted(h);
  const std::string target = "/ice-servers?session=" + h.session + "&client=" + r.id;

  // The clock is read before the request, and the expiry check allows 5 seconds either way around
  // now + 600.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  auto reply = vantrel_test::http_request(server.port(), "GET", target);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.cache_control, "no-store");
  const auto body = json::parse(reply.body);
  EXPECT_EQ(body["ttl"], 600);
  ASSERT_EQ(body["iceServers"].size(), 1u) << reply.body;
  const auto& entry = body["iceServers"][0];
  EXPECT_EQ(entry["urls"], json::array({"turn:relay.test:3478", "turns:relay.test:5349?transport=tcp"}));
  const std::string username = entry["username"];
  const auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos) << username;
  const long long expiry = std::stoll(username.substr(0, colon));
  EXPECT_GE(expiry, now + 600 - 5);
  EXPECT_LE(expiry, now + 600 + 5);
  // The part after the colon must hold at least 16 characters.
  EXPECT_GE(username.size() - colon - 1, 16u) << "a random id";

  vantrel_test::ProcessOptions stdin_options;
  stdin_options.stdin_text = username;
  // The secret is passed to the shell as $0, not spliced into the script, so its characters need
  // no quoting. The username comes in on stdin.
  auto hmac = vantrel_test::run({"sh", "-c", "openssl dgst -sha1 -hmac \"$0\" -binary | base64", secret}, stdin_options);
  ASSERT_EQ(hmac.status, 0) << hmac.err;
  // base64 ends its output with a newline, which is cut off before comparing.
  EXPECT_EQ(entry["credential"], hmac.out.substr(0, hmac.out.find('\n')));

  auto again = json::parse(vantrel_test::http_request(server.port(), "GET", target).body);
  // Each request gets a fresh username, so two answers differ even within the same second.
  EXPECT_NE(again["iceServers"][0]["username"], entry["username"]);
  EXPECT_EQ(vantrel_test::http_request(server.port(), "POST", target).status, 405);
  EXPECT_EQ(reply.body.find(secret), std::string::npos);
  EXPECT_EQ(server.output().find(secret), std::string::npos) << server.output();
}

// Only a client that is in the session it names gets credentials, and only from pages of this
// server (or of an origin the operator allowed): a page elsewhere, or one that reached the
// server by rebinding a name, cannot take them.
TEST(SignalingServerIceServers, OnlyMembersOfTheNamedSessionFromAllowedOrigins) {
  vantrel_test::SignalingServerOptions options;
  options.args = {"--turn-url", "turn:relay.test:3478", "--allowed-origin", "https://studio.example"};
  options.env = {{"VANTREL_TURN_SECRET", "x"}};
  SignalingServer server(options);
  ServerPeers peers(server);
  Peer h = peers.host();
  Peer r = peers.admitted(h);
  Peer other_host = peers.host();
  Peer other = peers.admitted(other_host);
  WsTestClient unjoined(server.port());
  // The server's own origin is built from the loopback address and its actual port.
  const std::string self_origin = "http://127.0.0.1:" + std::to_string(server.port());
  auto ask = [&](const std::string& session, const std::string& client) {
    return "/ice-servers?session=" + session + "&client=" + client;
  };

  struct Case {
    std::string name, target, origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"a remote of the session", ask(h.session, r.id), "", 200},
      {"its host", ask(h.session, h.id), "", 200},
      {"from the server's own page", ask(h.session, r.id), self_origin, 200},
      {"from an allowed origin", ask(h.session, r.id), "https://studio.example", 200},
      {"no ids", "/ice-servers", "", 403},
      {"a member of another session", ask(h.session, other.id), "", 403},
      {"an unknown session", ask("3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63", r.id), "", 403},
      {"ids that are not UUIDs", ask("x", "y"), "", 403},
      {"from another site's page", ask(h.session, r.id), "https://evil.example", 403},
      {"from a page without an origin", ask(h.session, r.id), "null", 403},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    const auto reply = vantrel_test::http_request(server.port(), "GET", c.target, 10s, headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.body.find("credential"), std::string::npos) << c.name;
    }
  }
  // Having left, the remote gets nothing more.
  r.ws->send_json({{"type", "leave_session"}});
  EXPECT_TRUE(vantrel_test::eventually(
      [&] { return vantrel_test::http_request(server.port(), "GET", ask(h.session, r.id)).status == 403; }));
}

// Without a TURN URL, a member still gets 200, but with an empty list and a ttl of 0.
TEST(SignalingServerIceServers, WithoutARelayTheListIsEmpty) {
  SignalingServer server;
  ServerPeers peers(server);
  Peer h = peers.host();
  auto reply = vantrel_test::http_request(server.port(), "GET", "/ice-servers?session=" + h.session + "&client=" + h.id);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), (json{{"iceServers", json::array()}, {"ttl", 0}}));
}

}  // namespace
