// The real vantrel-signaling against hostile members and connections: a member's requests are
// charged to the member, never to its host; connections without a session are small, short-lived
// and capped; costly JSON and password guessing are bounded; frames count, whether or not they
// complete a message.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "process.hpp"
#include "raw_websocket.hpp"
#include "server_peers.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::client_frame;
using vantrel_test::join;
using vantrel_test::kWsContinuation;
using vantrel_test::kWsPing;
using vantrel_test::kWsText;
using vantrel_test::Peer;
using vantrel_test::RawWebSocket;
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

// A member of `h`'s session on a connection that writes its frames byte for byte; admitted.
struct RawMember {
  std::unique_ptr<RawWebSocket> ws;
  std::string id;
};
RawMember raw_member(SignalingServer& server, Peer& h) {
  RawMember member{std::make_unique<RawWebSocket>(server.port()), ""};
  EXPECT_TRUE(member.ws->upgrade());
  member.ws->send_text(join(h.session).dump());
  auto registered = member.ws->next_text();
  EXPECT_TRUE(registered) << "no reply to the join";
  if (registered) member.id = json::parse(*registered).value("client_id", "");
  EXPECT_TRUE(member.ws->next_text()) << "no peer_joined";
  auto joined = h.ws->next_of_type("peer_joined");
  EXPECT_TRUE(joined && (*joined)["peer_id"] == member.id);
  return member;
}

// `text` as `fragments` frames (the first holds all of it, the others are empty).
std::string fragmented(const std::string& text, int fragments) {
  std::string wire = client_frame(kWsText, fragments == 1, text);
  for (int i = 1; i < fragments; ++i) wire += client_frame(kWsContinuation, i + 1 == fragments, "");
  return wire;
}

// How many relays from `from` reach `h` within the time.
int relays_from(Peer& h, const std::string& from, std::chrono::milliseconds wait) {
  int count = 0;
  while (auto message = h.ws->next_json(wait)) {
    if ((*message)["type"] == "relay" && (*message)["from"] == from) ++count;
  }
  return count;
}

// A message may come in fragments, with control frames between them; each frame counts against
// the member's message rate, so a burst that fits in single frames is limited in many.
TEST(SignalingServerAbuse, FragmentedMessagesPassAndEachFrameCounts) {
  SignalingServer server;
  ServerPeers peers(server);
  Peer h = peers.host();

  RawMember member = raw_member(server, h);
  const std::string text = relay(h.id, {{"type", "answer"}, {"sdp", "v=0 fragmented"}}).dump();
  member.ws->send_bytes(client_frame(kWsText, false, text.substr(0, 10)) + client_frame(kWsPing, true, "hi") +
                        client_frame(kWsContinuation, false, "") + client_frame(kWsContinuation, true, text.substr(10)));
  auto relayed = h.ws->next_of_type("relay");
  ASSERT_TRUE(relayed);
  EXPECT_EQ((*relayed)["payload"]["sdp"], "v=0 fragmented");
  member.ws->wait_ended(200ms);
  EXPECT_EQ(member.ws->pongs(), 1u);

  // 20 relays in one frame each are within a member's burst of 300 messages; in 30 frames each
  // they are 600 frames, and some are refused.
  struct Case {
    std::string name;
    int fragments;
    bool limited;
  };
  for (const Case& c : std::vector<Case>{{"one frame each", 1, false}, {"30 frames each", 30, true}}) {
    RawMember sender = raw_member(server, h);
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += fragmented(relay(h.id, {{"seq", i}}).dump(), c.fragments);
    ASSERT_TRUE(sender.ws->send_bytes(burst)) << c.name;
    const int arrived = relays_from(h, sender.id, 500ms);
    bool told = false;
    while (auto reply = sender.ws->next_text(200ms)) told = told || reply->find("rate_limited") != std::string::npos;
    EXPECT_EQ(told, c.limited) << c.name;
    if (c.limited) {
      EXPECT_GT(arrived, 0) << c.name;
      EXPECT_LT(arrived, 20) << c.name;
    } else {
      EXPECT_EQ(arrived, 20) << c.name;
    }
  }
  expect_host_kept(server, h, "fragmented messages");
}

// Frames that never complete a message: a flood of empty continuations is closed at the fragment
// cap, at once, and once closed it is no longer read: the connection ends although the flood
// goes on. Fragments that trickle in, a frame whose payload trickles in and a control frame that
// does are closed at the message deadline. A connection closed for another reason that floods
// during the closing handshake is cut off too. The host stays throughout.
TEST(SignalingServerAbuse, MessagesThatNeverEndAreClosed) {
  {
    SignalingServer server;
    ServerPeers peers(server);
    Peer h = peers.host();
    RawMember flooder = raw_member(server, h);
    const auto started = Clock::now();
    ASSERT_TRUE(flooder.ws->send_frame(kWsText, false, "{\"type\":"));
    std::string chunk;
    for (int i = 0; i < 10000; ++i) chunk += client_frame(kWsContinuation, false, "");
    std::size_t chunks_after_close = 0;
    while (!flooder.ws->ended() && Clock::now() < started + 30s) {
      flooder.ws->send_bytes(chunk);
      if (flooder.ws->close_code()) ++chunks_after_close;
      flooder.ws->wait_ended(0ms);
    }
    ASSERT_TRUE(flooder.ws->close_code()) << "no close frame";
    EXPECT_EQ(*flooder.ws->close_code(), 1008);
    EXPECT_EQ(flooder.ws->close_reason(), "message in more than 64 fragments");
    EXPECT_LT(*flooder.ws->close_received_at() - started, 10s) << "closed within the message deadline";
    EXPECT_TRUE(flooder.ws->ended()) << "still open after " << chunks_after_close << " chunks of 60 KB after the close";
    EXPECT_EQ(h.ws->next_of_type("peer_left"), (json{{"type", "peer_left"}, {"peer_id", flooder.id}}));
    expect_host_kept(server, h, "continuation flood");
    h.ws->close();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output().find("1 connections closed for a message in more than 64 fragments"), std::string::npos)
        << server.output();
  }

  vantrel_test::SignalingServerOptions options;
  options.args = {"--message-deadline", "1", "--join-deadline", "1"};
  SignalingServer server(options);
  ServerPeers peers(server);
  Peer h = peers.host();

  {
    RawWebSocket late(server.port());
    ASSERT_TRUE(late.upgrade());
    const auto started = Clock::now();
    while (!late.close_code() && !late.ended() && Clock::now() < started + 5s) late.wait_ended(100ms);
    ASSERT_EQ(late.close_code(), 1008);
    EXPECT_EQ(late.close_reason(), "register or join within 1s");
    std::string pings;
    for (int i = 0; i < 3000; ++i) pings += client_frame(kWsText, true, R"({"type":"ping"})");
    const auto closed_at = Clock::now();
    while (!late.ended() && Clock::now() < closed_at + 15s) {
      late.send_bytes(pings);
      late.wait_ended(0ms);
    }
    EXPECT_TRUE(late.ended());
    EXPECT_LT(Clock::now() - closed_at, 5s) << late.bytes_sent() << " bytes sent";
  }

  struct Case {
    std::string name;
    std::string wire;
    std::size_t first;  // bytes sent at once; then `piece` bytes every 100 ms
    std::size_t piece;
  };
  std::string continuations = client_frame(kWsText, false, "{");
  for (int i = 0; i < 200; ++i) continuations += client_frame(kWsContinuation, false, "");
  const std::vector<Case> cases = {
      {"an empty continuation every 100 ms", continuations, 7, 6},
      {"a text frame's payload byte by byte", client_frame(kWsText, true, std::string(100, ' ')), 6, 1},
      {"a ping's payload byte by byte", client_frame(kWsPing, true, std::string(100, 'p')), 6, 1},
  };
  for (const Case& c : cases) {
    RawMember member = raw_member(server, h);
    const auto started = Clock::now();
    ASSERT_TRUE(member.ws->send_bytes(c.wire.substr(0, c.first))) << c.name;
    for (std::size_t at = c.first; !member.ws->close_code() && !member.ws->ended() && at < c.wire.size(); at += c.piece) {
      member.ws->send_bytes(c.wire.substr(at, c.piece));
      member.ws->wait_ended(100ms);
    }
    ASSERT_TRUE(member.ws->close_code()) << c.name;
    EXPECT_EQ(*member.ws->close_code(), 1008) << c.name;
    EXPECT_EQ(member.ws->close_reason(), "message not finished within 1s") << c.name;
    const auto after = *member.ws->close_received_at() - started;
    EXPECT_GE(after, 900ms) << c.name;
    EXPECT_LT(after, 4s) << c.name;
    // Mid-frame it could not answer: the server reads no more and ends the connection.
    EXPECT_TRUE(member.ws->wait_ended(5s)) << c.name;
    EXPECT_EQ(h.ws->next_of_type("peer_left"), (json{{"type", "peer_left"}, {"peer_id", member.id}})) << c.name;
  }
  expect_host_kept(server, h, "trickled messages");
  h.ws->close();
  EXPECT_EQ(server.stop(), 0);
  // Counted in the log (every 10 s, so the three may fall in two counts).
  const std::string log = server.output();
  EXPECT_NE(log.find("1 connections that went on sending after being closed, no longer read"), std::string::npos) << log;
  const std::regex counted("(\\d+) connections closed for a message unfinished after 1s");
  int closed = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), counted); it != std::sregex_iterator(); ++it) {
    closed += std::stoi((*it)[1]);
  }
  EXPECT_EQ(closed, 3) << log;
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
