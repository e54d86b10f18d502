// The real vantrel-signaling against hostile members and connections: a member's requests are
// charged to the member, never to its host; connections without a session are small, short-lived
// and capped; costly JSON and password guessing are bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "process.hpp"
#include "server_peers.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::join;
using vantrel_test::Peer;
using vantrel_test::relay;
using vantrel_test::ServerPeers;
using vantrel_test::session_config;
using vantrel_test::SignalingServer;
using vantrel_test::WsTestClient;
using Clock = std::chrono::steady_clock;

// Every message waiting on `ws` now, without waiting for more.
std::vector<json> drain(WsTestClient& ws) {
  std::vector<json> messages;
  while (auto message = ws.next_json(1ms)) messages.push_back(std::move(*message));
  return messages;
}

bool has_error(const std::vector<json>& messages, const std::string& code) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const json& m) { return m["type"] == "error" && m["code"] == code; });
}

// The host is still registered and reads its own replies.
void expect_host_kept(SignalingServer& server, Peer& h, const std::string& attack) {
  EXPECT_FALSE(h.ws->closed()) << attack;
  h.ws->send_json({{"type", "get_session_status"}});
  auto status = h.ws->next_of_type("session_status", 10s);
  ASSERT_TRUE(status) << attack;
  EXPECT_EQ((*status)["session_id"], h.session) << attack;
  EXPECT_EQ(server.output().find("client " + h.id), std::string::npos) << attack << ":\n" << server.output();
}

// Members flood their host within and beyond their own limits; the host answers what reaches
// it. The host must stay: its limit grows with its members, relays toward it are limited per
// member and per session, and relays it has no room for are refused to their sender.
TEST(SignalingServerAbuse, MembersCannotGetTheirHostClosed) {
  struct Attack {
    std::string name;
    int members;
    std::string payload;  // relayed by each member `per_round` times a round
    int per_round;
    std::chrono::milliseconds pace;  // between rounds
    bool host_reads;       // the host reads (and answers) while the attack runs
    bool beyond_its_limit;  // the members send more than they may, and are told so
  };
  const std::vector<Attack> attacks = {
      {"two members ask 99 times a second for something the host answers", 2,
       R"({"type":"get_capture_windows"})", 1, 10ms, true, false},
      {"three members ask as fast as they can for something the host answers", 3,
       R"({"type":"get_capture_windows"})", 20, 0ms, true, true},
      {"one member sends the largest relays while the host reads nothing", 1, std::string((32 << 10) - 200, 'm'),
       1, 0ms, false, true},
  };
  for (const auto& attack : attacks) {
    SignalingServer server;
    ServerPeers peers(server);
    Peer h = peers.host();
    std::vector<Peer> members;
    for (int i = 0; i < attack.members; ++i) members.push_back(peers.admitted(h));
    bool members_limited = false;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      for (Peer& m : members) {
        if (m.ws->closed()) continue;
        for (int i = 0; i < attack.per_round; ++i) m.ws->send_json(relay(h.id, attack.payload));
        const auto replies = drain(*m.ws);
        members_limited = members_limited || has_error(replies, "rate_limited");
      }
      if (attack.host_reads) {
        for (const json& message : drain(*h.ws)) {
          // The host is never limited; relays to members the server closed meanwhile are refused.
          ASSERT_NE(message.value("code", ""), "rate_limited") << attack.name << ": " << message.dump();
          if (message["type"] == "relay") h.ws->send_json(relay(message["from"], {{"type", "capture_windows"}}));
        }
      }
      std::this_thread::sleep_for(attack.pace);
    }
    for (Peer& m : members) {
      if (!m.ws->closed()) members_limited = members_limited || has_error(drain(*m.ws), "rate_limited");
      members_limited = members_limited || m.ws->closed();
    }
    EXPECT_EQ(members_limited, attack.beyond_its_limit) << attack.name;
    expect_host_kept(server, h, attack.name);
  }
}

// Connections that never register or join: small frames, short replies, a deadline, and caps
// on how many may be open, each refusal with its reason.
TEST(SignalingServerAbuse, ConnectionsWithoutASessionAreSmallShortLivedAndCapped) {
  vantrel_test::SignalingServerOptions options;
  options.args = {"--join-deadline", "1", "--max-connections-per-address", "4"};
  SignalingServer server(options);
  ServerPeers peers(server);

  // The reply to a large bad message quotes a short excerpt of it, not all of it.
  WsTestClient junk(server.port());
  junk.send_text("{\"type\":\"" + std::string(3500, 'j'));
  auto reply = junk.next_json();
  ASSERT_TRUE(reply && (*reply)["type"] == "error");
  EXPECT_LT(reply->dump().size(), 400u) << reply->dump();
  // A frame over the limit for connections without a session closes the connection.
  junk.send_text(std::string(5000, ' '));
  EXPECT_TRUE(junk.wait_closed());
  EXPECT_EQ(junk.close_code(), 1009);

  // Without a session a connection lasts about the deadline; a member stays.
  Peer h = peers.host();
  Peer member = peers.admitted(h);
  WsTestClient idle(server.port());
  const auto opened = Clock::now();
  EXPECT_TRUE(idle.wait_closed(5s));
  EXPECT_EQ(idle.close_code(), 1008);
  EXPECT_GE(Clock::now() - opened, 900ms);
  EXPECT_TRUE(ServerPeers::nothing_pending(*member.ws));
  EXPECT_TRUE(ServerPeers::nothing_pending(*h.ws));

  // Host and member hold two of the four connections this address may open.
  WsTestClient third(server.port());
  WsTestClient fourth(server.port());
  const auto refused = vantrel_test::http_request(server.port(), "GET", "/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("Too many connections from your address"), std::string::npos) << refused.body;
  EXPECT_THROW(WsTestClient(server.port()), std::runtime_error);
  fourth.close();
  EXPECT_TRUE(vantrel_test::eventually([&] {
    try {
      WsTestClient again(server.port());
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
}

TEST(SignalingServerAbuse, ServerWideConnectionCapRefusesWithItsReason) {
  vantrel_test::SignalingServerOptions options;
  options.args = {"--max-connections", "2"};
  SignalingServer server(options);
  {
    WsTestClient first(server.port());
    WsTestClient second(server.port());
    const auto refused = vantrel_test::http_request(server.port(), "GET", "/");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("The server has too many connections"), std::string::npos) << refused.body;
  }
  // Refusals are counted in the log, not written one line each.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.output().find("1 connections refused: 2 open already"), std::string::npos) << server.output();
}

// Frames built to be costly to parse are refused after one pass over their bytes; an ordinary
// relay still goes through.
TEST(SignalingServerAbuse, CostlyJsonIsRefusedBeforeParsing) {
  SignalingServer server;
  ServerPeers peers(server);
  Peer h = peers.host();
  Peer r = peers.admitted(h);
  std::string many_numbers = "[0";
  for (int i = 0; i < 3000; ++i) many_numbers += ",0";
  many_numbers += "]";
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  struct Case {
    std::string name, text, reason;
  };
  const std::vector<Case> cases = {
      {"thousands of small values", many_numbers, "more than 1024 JSON values"},
      {"thousands of values inside a relay", relay(h.id, json::parse(many_numbers)).dump(), "more than 1024 JSON values"},
      {"deep nesting", deep, "nesting deeper than 32 levels"},
      {"deep nesting inside a relay", R"({"type":"relay","to":")" + h.id + R"(","payload":)" + deep + "}",
       "nesting deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    r.ws->send_text(c.text);
    auto reply = r.ws->next_json();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ((*reply)["code"], "invalid_message") << c.name;
    EXPECT_NE((*reply)["message"].get<std::string>().find(c.reason), std::string::npos) << c.name << ": " << reply->dump();
  }
  r.ws->send_json(relay(h.id, {{"type", "answer"}, {"sdp", std::string(4000, 's')}}));
  auto relayed = h.ws->next_of_type("relay");
  ASSERT_TRUE(relayed);
  EXPECT_EQ((*relayed)["payload"]["type"], "answer");
}

// Wrong passwords: a few are free, then the password is not even checked until a growing wait
// has passed, per session and per address; the log counts them instead of a line each.
TEST(SignalingServerAbuse, PasswordGuessesBackOffAndAreLoggedAsCounts) {
  SignalingServer server;
  ServerPeers peers(server);
  Peer locked = peers.host(session_config("right"));
  Peer other = peers.host(session_config("other"));

  WsTestClient guesser(server.port());
  for (int i = 0; i < 5; ++i) {
    guesser.send_json(join(locked.session, "guess" + std::to_string(i)));
    EXPECT_EQ(ServerPeers::next_error(guesser), "invalid_password") << i;
  }
  struct Case {
    std::string name, session, password;
  };
  // Right away: the session and this address wait, whatever the password.
  for (const Case& c : std::vector<Case>{{"the right password", locked.session, "right"},
                                         {"another guess", locked.session, "guess"},
                                         {"another session from the same address", other.session, "other"}}) {
    guesser.send_json(join(c.session, c.password));
    auto reply = guesser.next_json();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ((*reply)["code"], "rate_limited") << c.name << ": " << reply->dump();
    EXPECT_NE((*reply)["message"].get<std::string>().find("try again in"), std::string::npos) << reply->dump();
  }
  // After the wait the right password is admitted.
  std::this_thread::sleep_for(1100ms);
  guesser.send_json(join(locked.session, "right"));
  auto admitted = guesser.next_json();
  ASSERT_TRUE(admitted);
  EXPECT_EQ((*admitted)["type"], "registered") << admitted->dump();

  guesser.close();
  locked.ws->close();
  other.ws->close();
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.output();
  EXPECT_NE(log.find("5 wrong passwords for session " + locked.session + " (from 127.0.0.1)"), std::string::npos) << log;
  EXPECT_NE(log.find("2 passwords refused unchecked after wrong ones for session " + locked.session), std::string::npos)
      << log;
  EXPECT_EQ(log.find("guess"), std::string::npos);
  EXPECT_EQ(log.find("invalid_password"), std::string::npos) << "no line per attempt";
}

}  // namespace
