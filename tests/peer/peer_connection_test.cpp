// The peer connection against an independent WebRTC peer (python3-aiortc) on loopback.
// Every ICE list here names only a closed port on 127.0.0.1: no traffic leaves loopback.
#include "network/peer/peer_connection.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aiortc_peer.hpp"
#include "network/peer/candidate_address.hpp"
#include "network/peer/peer_events.hpp"
#include "process.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace vantrel_host::network {
namespace {

using namespace std::chrono_literals;
using vantrel_shared::ice::IceServer;
using vantrel_test::AiortcPeer;
using vantrel_test::eventually;
using vantrel_test::numbered_message;

// Log target of the peer code; the tests count and search log lines under this prefix.
constexpr const char* kPeerTarget = "vantrel_host::network::peer";
// Size of every test message; the aiortc peer reports the sizes it saw, and the backpressure test
// uses two of these as its slack below the cap.
constexpr std::size_t kChunkMessageSize = 8229;

// One STUN entry on a closed loopback port, enough for with_ice_config to accept the list while
// gathering stays on loopback.
IceConfig loopback_ice() { return IceConfig{{IceServer::stun("stun:127.0.0.1:9")}}; }

// Wraps numbered_message in the shared, const byte buffer that send_data takes, so the receiver
// can check sender, order and size.
Bytes message_bytes(std::uint8_t sender, std::uint32_t seq, std::size_t size = kChunkMessageSize) {
  return std::make_shared<const std::vector<std::uint8_t>>(numbered_message(sender, seq, size));
}

// Returns the value of the first "a=<name>:" line, or an empty string if there is none. The value
// stops at the first CR or LF.
std::string sdp_attribute(const std::string& sdp, const std::string& name) {
  const auto at = sdp.find("a=" + name + ":");
  if (at == std::string::npos) return {};
  // Skips "a=", the name and the colon, which is why 3 is added.
  const auto start = at + name.size() + 3;
  return sdp.substr(start, sdp.find_first_of("\r\n", start) - start);
}

// Current resident set size in bytes, read from the second field of /proc/self/statm (pages) and
// multiplied by the page size.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Events taken off a connection's queue, kept in arrival order.
class EventLog {
 public:
  // Keeps a reference only, so the connection must outlive the log.
  explicit EventLog(PeerConnection& connection) : connection_(connection) {}

  // Pulls every event queued so far without blocking and appends it to the history; events
  // delivered with an error code are skipped. Each call returns the whole history, not just the
  // new events.
  const std::vector<PeerEvent>& drain() {
    while (connection_.events().try_receive([this](vantrel::async::error_code ec, PeerEvent e) {
      if (!ec) events_.push_back(std::move(e));
    })) {
    }
    return events_;
  }
  // Polls the predicate against a fresh drain until it holds or the timeout passes.
  template <class Predicate>
  bool wait_for(Predicate predicate, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return predicate(drain()); }, timeout);
  }
  bool wait_for_state(PeerConnectionState state, std::chrono::milliseconds timeout = 20s) {
    return wait_for([&](const auto& events) { return index_of(events, state).has_value(); },
                    timeout);
  }

  // Scans the whole history, so repeated calls return every candidate seen so far, including ones
  // from earlier calls.
  std::vector<std::string> candidates() {
    std::vector<std::string> out;
    for (const auto& e : drain()) {
      if (auto* c = std::get_if<peer_event::IceCandidate>(&e)) out.push_back(c->json);
    }
    return out;
  }
  // Index of the first ConnectionStateChanged with this state at or after `from`. The `from` lets
  // a test ignore states reached before a given point.
  static std::optional<std::size_t> index_of(const std::vector<PeerEvent>& events,
                                             PeerConnectionState state, std::size_t from = 0) {
    for (std::size_t i = from; i < events.size(); ++i) {
      auto* s = std::get_if<peer_event::ConnectionStateChanged>(&events[i]);
      if (s != nullptr && s->state == state) return i;
    }
    return std::nullopt;
  }

 private:
  PeerConnection& connection_;
  std::vector<PeerEvent> events_;
};

class PeerConnectionTest : public ::testing::Test {
 protected:
  // Runs one operation on the runtime and waits for it (results have no default value, hence
  // the optional that block_on's future needs).
  template <class T>
  T run(vantrel::async::awaitable<T> task) {
    // Moves the awaited result into an optional so that block_on can produce it; the dereference
    // below assumes block_on always fills it.
    auto wrapped =
        [](vantrel::async::awaitable<T> t) -> vantrel::async::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return *runtime_.block_on(wrapped(std::move(task)));
  }

  // Reports a failure and returns nullptr if creation fails, so callers ASSERT_TRUE the pointer
  // before using it.
  std::shared_ptr<PeerConnection> make_connection(const IceConfig& config = loopback_ice()) {
    auto created = run(PeerConnection::with_ice_config(factory_, config));
    if (!created) ADD_FAILURE() << created.error().message();
    return created ? *created : nullptr;
  }

  // Offer, relay the host's candidates with it, apply the answer, wait for the open channel.
  void connect(PeerConnection& connection, EventLog& log, AiortcPeer& peer) {
    // The channel must exist before the offer is created, since the offer tests expect exactly one
    // media section, mid "0".
    ASSERT_TRUE(run(connection.create_data_channel()));
    auto offer = run(connection.create_offer());
    ASSERT_TRUE(offer) << offer.error().message();
    ASSERT_TRUE(eventually([&] {
      for (const auto& c : log.candidates()) {
        if (c.find(" 127.0.0.1 ") != std::string::npos && c.find(" udp ") != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << "no loopback UDP candidate gathered";
    std::this_thread::sleep_for(200ms);  // let the other loopback candidates arrive too
    // The answer and offer are kept for tests that later read their ufrag or mid.
    answer_sdp_ = peer.answer(*offer, log.candidates());
    offer_sdp_ = *offer;
    auto applied = run(connection.set_remote_answer(answer_sdp_));
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_TRUE(log.wait_for([](const auto& events) {
      for (const auto& e : events) {
        if (std::holds_alternative<peer_event::DataChannelOpen>(e)) return true;
      }
      return false;
    })) << "the data channel did not open";
    EXPECT_TRUE(connection.data_channel_open());
  }

  // Sends `count` messages as `sender` from `first` on, waiting while the buffer is full.
  static void send_numbered(PeerConnection& connection, std::uint8_t sender, std::uint32_t first,
                            std::uint32_t count) {
    // seq advances only on success, so a "buffer is full" error retries the same message after
    // 5ms; any other error ends the loop with a failure.
    for (std::uint32_t seq = first; seq < first + count;) {
      auto sent = connection.send_data(message_bytes(sender, seq));
      if (sent) {
        ++seq;
      } else if (sent.error().message().find("buffer is full") != std::string::npos) {
        std::this_thread::sleep_for(5ms);
      } else {
        ADD_FAILURE() << "send failed: " << sent.error().message();
        return;
      }
    }
  }

  // Polls the peer's message counter; succeeds once it reaches at least `messages`.
  static bool peer_received(AiortcPeer& peer, std::int64_t messages,
                            std::chrono::milliseconds timeout = 60s) {
    return eventually([&] { return peer.stats()["messages"].get<std::int64_t>() >= messages; },
                      timeout);
  }

  vantrel::async::Runtime runtime_{2};
  // value() on a failed factory creation aborts the fixture instead of leaving a null factory.
  std::shared_ptr<PeerConnectionFactory> factory_ = PeerConnectionFactory::create().value();
  std::string offer_sdp_;
  std::string answer_sdp_;
};

TEST(PeerEventsTest, LocalCandidateJsonKeepsTheKeyOrderAndSkipsTheEndMarker) {
  // The JSON keeps the key order candidate, sdpMid, sdpMLineIndex, usernameFragment.
  EXPECT_EQ(detail::local_candidate_json(
                "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0", {"0", 0, "Ab1x"}),
            R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0",)"
            R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"Ab1x"})");
  // A candidate without the "candidate:" prefix gets it added, and an empty username fragment
  // becomes JSON null.
  EXPECT_EQ(detail::local_candidate_json("1 1 udp 1 10.0.0.1 9 typ host", {"1", 1, ""}),
            R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdpMid":"1","sdpMLineIndex":1,)"
            R"("usernameFragment":null})");
  // The empty string is the end-of-candidates marker and yields no event.
  EXPECT_EQ(detail::local_candidate_json("", {"0", 0, "u"}), std::nullopt);
}

TEST(PeerEventsTest, DecodesRtcIceCandidateInit) {
  // Unknown keys such as "extra" are ignored.
  auto full = decode_candidate_init(nlohmann::json::parse(
      R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"u","extra":1})"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->candidate, "candidate:x");
  EXPECT_EQ(full->sdp_mid, "0");
  EXPECT_EQ(full->sdp_mline_index, 1);
  EXPECT_EQ(full->username_fragment, "u");

  auto nulls = decode_candidate_init(nlohmann::json::parse(
      R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})"));
  ASSERT_TRUE(nulls);
  // Explicit JSON nulls decode to empty optionals, not to errors.
  EXPECT_FALSE(nulls->sdp_mid || nulls->sdp_mline_index || nulls->username_fragment);

  // Exact error texts for a bare string, a missing candidate, a string index, an index above 65535
  // (the u16 range) and a non-string candidate.
  const std::pair<const char*, const char*> errors[] = {
      {R"("candidate:1 1 udp 1 127.0.0.1 1 typ host")",
       R"(invalid type: string "candidate:1 1 udp 1 127.0.0.1 1 typ host", expected struct RTCIceCandidateInit)"},
      {R"({"sdpMid":"0"})", "missing field `candidate`"},
      {R"({"candidate":"c","sdpMLineIndex":"0"})", R"(invalid type: string "0", expected u16)"},
      {R"({"candidate":"c","sdpMLineIndex":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"candidate":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [text, message] : errors) {
    auto decoded = decode_candidate_init(nlohmann::json::parse(text));
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

// An empty list is refused before anything is logged under the peer target, even at trace level.
TEST_F(PeerConnectionTest, EmptyIceServerListIsRefusedWithoutALogLine) {
  vantrel::log::ScopedCapture capture("trace");
  auto created = run(PeerConnection::with_ice_config(factory_, IceConfig{}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "No ICE servers configured");
  EXPECT_TRUE(capture.sink().lines_of(kPeerTarget).empty());
}

TEST_F(PeerConnectionTest, IceServerEntriesAreHandedToTheLibrary) {
  struct Case {
    const char* what;
    IceConfig config;
    bool accepted;
    const char* library_log;  // what the library itself reports, through our log
  };
  const Case cases[] = {
      {"STUN and TURN with credentials",
       IceConfig{{IceServer::stun("stun:127.0.0.1:9"),
                  IceServer::turn("turn:127.0.0.1:9", "user", "secret")}},
       true, nullptr},
      {"TURN without credentials", IceConfig{{IceServer{{"turn:127.0.0.1:9"}, {}, {}}}}, false,
       "ERROR webrtc: ICE server parsing failed"},
      {"not an ICE URL", IceConfig{{IceServer::stun("http://127.0.0.1:9")}}, false,
       "ERROR webrtc: ICE server parsing failed"},
  };
  // Each config, whether accepted or not, must log exactly one "Configuring N ICE server(s)" line
  // with its server count. Rejected configs must also show the library's own parse error and
  // return a non-empty message that differs from the empty-list one.
  for (const auto& c : cases) {
    vantrel::log::ScopedCapture capture("trace");
    auto created = run(PeerConnection::with_ice_config(factory_, c.config));
    EXPECT_EQ(created.ok(), c.accepted) << c.what;
    EXPECT_EQ(capture.sink().count(fmt::format("INFO {}: Configuring {} ICE server(s)", kPeerTarget,
                                               c.config.ice_servers.size())),
              1u)
        << c.what;
    if (c.library_log != nullptr) {
      EXPECT_TRUE(capture.contains(c.library_log)) << c.what;
    }
    if (!created) {
      EXPECT_FALSE(created.error().message().empty()) << c.what;
      EXPECT_NE(created.error().message(), "No ICE servers configured") << c.what;
    }
  }
}

TEST_F(PeerConnectionTest, SendingNeedsACreatedAndOpenChannel) {
  auto connection = make_connection();
  ASSERT_TRUE(connection);
  // Checks come in order: no channel yet, then a channel still connecting. A second
  // create_data_channel fails, and nothing is buffered.
  auto before = connection->send_data(message_bytes(0, 0));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "Data channel not created");

  ASSERT_TRUE(run(connection->create_data_channel()));
  EXPECT_FALSE(connection->data_channel_open());
  auto not_open = connection->send_data(message_bytes(0, 0));
  ASSERT_FALSE(not_open);
  EXPECT_EQ(not_open.error().message(), "Data channel is not open (state: connecting)");
  EXPECT_FALSE(run(connection->create_data_channel())) << "a second channel";
  EXPECT_EQ(connection->buffered_amount(), 0u);
}

TEST_F(PeerConnectionTest, DeliversOrderedMessagesFromTwoSendersAndReportsTheConnection) {
  vantrel::log::ScopedCapture capture("info,vantrel_host::network::peer=debug");
  AiortcPeer peer;
  auto connection = make_connection();
  ASSERT_TRUE(connection);
  EventLog log(*connection);
  ASSERT_NO_FATAL_FAILURE(connect(*connection, log, peer));
  EXPECT_TRUE(log.wait_for_state(PeerConnectionState::Connected));

  // Every local candidate event must carry exactly four keys in this order.
  for (const auto& text : log.candidates()) {
    auto json = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(json.size(), 4u) << text;
    auto key = json.begin();
    EXPECT_EQ((key++).key(), "candidate");
    EXPECT_EQ((key++).key(), "sdpMid");
    EXPECT_EQ((key++).key(), "sdpMLineIndex");
    EXPECT_EQ((key++).key(), "usernameFragment");
    EXPECT_TRUE(json["candidate"].get<std::string>().starts_with("candidate:")) << text;
    // The offer's one media section and its ICE generation.
    EXPECT_EQ(json["sdpMid"], "0");
    EXPECT_EQ(json["sdpMLineIndex"], 0);
    // The usernameFragment must match the ufrag in the offer, tying each candidate to the current
    // ICE generation.
    EXPECT_NE(offer_sdp_.find("a=ice-ufrag:" + json["usernameFragment"].get<std::string>()), std::string::npos)
        << text;
  }

  // Two distributors send at once; each one's messages must arrive complete and in order.
  constexpr std::uint32_t kPerSender = 150;
  // Two threads send on one connection at once. The peer checks each sender's sequence
  // independently, so interleaving is allowed but loss, reordering or truncation is not.
  std::thread other([&] { send_numbered(*connection, 1, 0, kPerSender); });
  send_numbered(*connection, 0, 0, kPerSender);
  other.join();
  ASSERT_TRUE(peer_received(peer, 2 * kPerSender));
  auto stats = peer.stats();
  EXPECT_EQ(stats["channel"], "frames");
  EXPECT_EQ(stats["ordered"], true);
  EXPECT_EQ(stats["messages"], 2 * kPerSender);
  // A single entry means every one of the 300 messages arrived at full size.
  EXPECT_EQ(stats["sizes"], nlohmann::json::array({kChunkMessageSize}));
  EXPECT_EQ(stats["errors"], nlohmann::json::array()) << stats.dump();

  EXPECT_EQ(capture.sink().count("INFO vantrel_host::network::peer: Data channel opened"), 1u);
  EXPECT_EQ(
      capture.sink().count("INFO vantrel_host::network::peer: Peer connection state: Connected"),
      1u);
  EXPECT_GE(
      capture.sink().count("DEBUG vantrel_host::network::peer: ICE connection state: Checking"),
      1u);
  // The path in use, in the W3C candidate terms (both ends on loopback here).
  EXPECT_TRUE(capture.contains(
      "INFO vantrel_host::network::peer: Selected ICE candidate pair: local host udp 127.0.0.1:"));

  // After close, the Closed state change must be followed directly by a ConnectionClosed event.
  ASSERT_TRUE(run(connection->close()));
  ASSERT_TRUE(log.wait_for_state(PeerConnectionState::Closed));
  const auto& events = log.drain();
  const auto closed = EventLog::index_of(events, PeerConnectionState::Closed);
  ASSERT_LT(*closed + 1, events.size());
  EXPECT_TRUE(std::holds_alternative<peer_event::ConnectionClosed>(events[*closed + 1]));
  EXPECT_FALSE(connection->data_channel_open());
  EXPECT_FALSE(connection->send_data(message_bytes(0, kPerSender)));
  EXPECT_FALSE(capture.contains("ERROR vantrel_host::network::peer: Data channel error"));
  // Fails if the library logs a "Blocking" warning during the run.
  EXPECT_FALSE(capture.contains("WARN webrtc: Blocking")) << "the library's hop counters";
}

TEST_F(PeerConnectionTest, IceRestartOfferIsAnsweredAndTheChannelKeepsWorking) {
  vantrel::log::ScopedCapture capture("info");
  AiortcPeer peer;
  auto connection = make_connection();
  ASSERT_TRUE(connection);
  EventLog log(*connection);
  ASSERT_NO_FATAL_FAILURE(connect(*connection, log, peer));
  send_numbered(*connection, 0, 0, 20);
  ASSERT_TRUE(peer_received(peer, 20));

  // A restart offer must carry a new ice-ufrag and log the restart line exactly once.
  auto restart = run(connection->create_offer_with_ice_restart());
  ASSERT_TRUE(restart) << restart.error().message();
  EXPECT_NE(sdp_attribute(*restart, "ice-ufrag"), sdp_attribute(offer_sdp_, "ice-ufrag"));
  EXPECT_EQ(
      capture.sink().count("INFO vantrel_host::network::peer: Created offer with ICE restart"), 1u);
  // The answer is built without candidates, so the channel relies on the existing path.
  auto answer = peer.answer(*restart, {});
  auto applied = run(connection->set_remote_answer(answer));
  ASSERT_TRUE(applied) << applied.error().message();

  // Numbering continues at 20 so the peer's per-sender order check spans the restart.
  send_numbered(*connection, 0, 20, 20);
  ASSERT_TRUE(peer_received(peer, 40));
  EXPECT_EQ(peer.stats()["errors"], nlohmann::json::array());
  EXPECT_TRUE(connection->data_channel_open());
}

TEST_F(PeerConnectionTest, RemoteCandidatesFailOrAreDroppedOneByOne) {
  vantrel::log::ScopedCapture capture("info,vantrel_host::network::peer=debug");
  AiortcPeer peer;
  auto connection = make_connection();
  ASSERT_TRUE(connection);
  EventLog log(*connection);
  ASSERT_NO_FATAL_FAILURE(connect(*connection, log, peer));
  const std::string ufrag = sdp_attribute(answer_sdp_, "ice-ufrag");
  const std::string mid = sdp_attribute(answer_sdp_, "mid");
  ASSERT_FALSE(ufrag.empty());

  // Builds a candidate init with sdpMLineIndex fixed at 0, the offer's one media section.
  auto candidate = [&](std::string text, std::optional<std::string> username_fragment,
                       std::optional<std::string> sdp_mid) {
    return IceCandidateInit{std::move(text), std::move(sdp_mid), 0, std::move(username_fragment)};
  };
  const std::string host_line = "candidate:9 1 udp 2130706431 127.0.0.1 40000 typ host";
  // Counts log lines about candidates dropped for belonging to an older ICE generation.
  auto dropped = [&] { return capture.sink().count("older ICE generation"); };

  // Candidates of an earlier ICE generation are dropped, whichever way they name it.
  ASSERT_TRUE(run(connection->add_ice_candidate(candidate(host_line, "earlier", mid))));
  EXPECT_EQ(dropped(), 1u);
  ASSERT_TRUE(run(connection->add_ice_candidate(
      candidate(host_line + " generation 0 ufrag earlier", std::nullopt, mid))));
  EXPECT_EQ(dropped(), 2u);
  // The current generation reaches the library, also by index alone.
  ASSERT_TRUE(run(connection->add_ice_candidate(candidate(host_line, ufrag, mid))));
  ASSERT_TRUE(run(connection->add_ice_candidate(candidate(host_line, ufrag, std::nullopt))));
  EXPECT_EQ(dropped(), 2u);
  // The remote end-of-candidates marker.
  EXPECT_TRUE(run(connection->add_ice_candidate(candidate("", ufrag, mid))));

  // Host names: only mDNS names are looked up, and never while the caller waits. Other names
  // are ignored with one line; a name that does not resolve drops its candidate later.
  const auto started = std::chrono::steady_clock::now();
  // A non-mDNS host name is ignored with exactly one log line and no lookup.
  EXPECT_TRUE(run(connection->add_ice_candidate(
      candidate("candidate:10 1 udp 2130706431 localhost 40002 typ host", ufrag, mid))));
  EXPECT_EQ(capture.sink().count("Ignored a remote ICE candidate with the host name \"localhost\""), 1u);
  // 25 distinct mDNS names must each return at once; the whole loop must finish within 1s. Each
  // name later fails to resolve and logs its own drop line.
  for (int i = 0; i < 25; ++i) {
    EXPECT_TRUE(run(connection->add_ice_candidate(candidate(
        fmt::format("candidate:{} 1 udp 2130706431 0b7e6c1e-2f43-4c7a-9e0c-5d1e2f3a4b{:02}.local 40001 typ host",
                    11 + i, i),
        ufrag, mid))));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(vantrel_test::eventually(
      [&] { return capture.sink().count("Dropped a remote ICE candidate: Failed to resolve") == 25; }, 20s));

  // The library's own errors.
  EXPECT_FALSE(run(connection->add_ice_candidate(candidate("candidate:garbage", ufrag, mid))));
  EXPECT_FALSE(run(connection->add_ice_candidate(candidate(host_line, ufrag, "no-such-mid"))));

  // None of this touched the session.
  send_numbered(*connection, 0, 0, 10);
  ASSERT_TRUE(peer_received(peer, 10));
  EXPECT_TRUE(connection->data_channel_open());
  EXPECT_FALSE(EventLog::index_of(log.drain(), PeerConnectionState::Failed));
}

TEST_F(PeerConnectionTest, ReceiverThatStopsReadingMakesSendsFailAtTheCapAndKeepsTheChannel) {
  AiortcPeer peer;
  auto connection = make_connection();
  ASSERT_TRUE(connection);
  EventLog log(*connection);
  ASSERT_NO_FATAL_FAILURE(connect(*connection, log, peer));
  // The sender-side limit configured on the factory; send_data should refuse once buffered bytes
  // would pass it.
  const std::size_t cap = factory_->options().max_buffered_amount;
  const std::size_t resident_before = resident_bytes();

  // Freezing the peer stops it reading, so the host's send buffer fills up.
  peer.process().signal(SIGSTOP);
  std::atomic<std::uint64_t> max_buffered{0};
  std::atomic<bool> cap_reached{false};
  std::atomic<int> other_failures{0};
  std::string cap_error;
  // Each thread writes only its own slot, and the totals are read only after join.
  std::uint32_t accepted[2] = {0, 0};
  auto sender = [&](std::uint8_t id) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<std::chrono::steady_clock::time_point> full_since;
    // Keep pushing for a while after the cap is reached: the buffer must stay put.
    while (std::chrono::steady_clock::now() < deadline &&
           (!full_since || std::chrono::steady_clock::now() - *full_since < 1500ms)) {
      auto sent = connection->send_data(message_bytes(id, accepted[id]));
      if (sent) {
        ++accepted[id];
      } else if (sent.error().message().find("buffer is full") != std::string::npos) {
        if (!full_since) full_since = std::chrono::steady_clock::now();
        // Only the first thread to hit the cap records the error text.
        if (!cap_reached.exchange(true)) cap_error = sent.error().message();
        std::this_thread::sleep_for(1ms);
      } else {
        ++other_failures;
        ADD_FAILURE() << sent.error().message();
        return;
      }
      std::uint64_t buffered = connection->buffered_amount();
      std::uint64_t seen = max_buffered.load();
      // Raises max_buffered to the larger value; on a lost race, compare_exchange_weak reloads
      // `seen` and the loop retries.
      while (buffered > seen && !max_buffered.compare_exchange_weak(seen, buffered)) {
      }
    }
  };
  std::thread second(sender, 1);
  sender(0);
  second.join();
  const std::size_t resident_after = resident_bytes();

  ASSERT_TRUE(cap_reached) << "the receiver never held the sender back";
  EXPECT_EQ(other_failures, 0);
  EXPECT_NE(cap_error.find(fmt::format("limit {} bytes", cap)), std::string::npos) << cap_error;
  // The cap is never exceeded. The buffer ends no more than two messages below it, one in flight
  // per sender.
  EXPECT_LE(max_buffered.load(), cap);
  EXPECT_GE(connection->buffered_amount(), cap - 2 * kChunkMessageSize);
  EXPECT_TRUE(connection->data_channel_open());
  // Resident memory may grow by less than 64 MiB, so refused sends must not be queued anywhere
  // else.
  EXPECT_LT(resident_after, resident_before + 64 * 1024 * 1024)
      << "before " << resident_before << ", after " << resident_after;

  // Once the receiver reads again, everything that was accepted arrives, in order.
  peer.process().signal(SIGCONT);
  // Allows 120s for everything accepted to drain once the peer resumes.
  ASSERT_TRUE(peer_received(peer, accepted[0] + accepted[1], 120s));
  auto stats = peer.stats();
  EXPECT_EQ(stats["messages"], accepted[0] + accepted[1]);
  EXPECT_EQ(stats["errors"], nlohmann::json::array()) << stats.dump();
  EXPECT_TRUE(connection->data_channel_open());
}

TEST_F(PeerConnectionTest, PeerOutageReportsDisconnectedThenFailed) {
  AiortcPeer peer;
  auto connection = make_connection();
  ASSERT_TRUE(connection);
  EventLog log(*connection);
  ASSERT_NO_FATAL_FAILURE(connect(*connection, log, peer));
  ASSERT_TRUE(log.wait_for_state(PeerConnectionState::Connected));
  // Only events after this index count, so states from connecting are not matched.
  const std::size_t before = log.drain().size();

  // Killing the peer outright leaves ICE with no answers, so consent checks should lead to
  // Disconnected and then Failed.
  peer.process().signal(SIGKILL);
  ASSERT_TRUE(log.wait_for_state(PeerConnectionState::Failed, 90s));
  // Gives the events that follow Failed time to be queued before the last drain.
  std::this_thread::sleep_for(200ms);
  const auto& events = log.drain();

  const auto disconnected = EventLog::index_of(events, PeerConnectionState::Disconnected, before);
  const auto failed = EventLog::index_of(events, PeerConnectionState::Failed, before);
  ASSERT_TRUE(disconnected && failed);
  EXPECT_LT(*disconnected, *failed);
  // Disconnected queues one event, Failed two.
  EXPECT_FALSE(std::holds_alternative<peer_event::ConnectionClosed>(events[*disconnected + 1]));
  ASSERT_LT(*failed + 1, events.size());
  EXPECT_TRUE(std::holds_alternative<peer_event::ConnectionClosed>(events[*failed + 1]));
  // Exactly one ConnectionClosed must be in the whole history.
  std::size_t closed_events = 0;
  for (const auto& e : events)
    closed_events += std::holds_alternative<peer_event::ConnectionClosed>(e);
  EXPECT_EQ(closed_events, 1u);
  EXPECT_EQ(connection->ice_connection_state(), IceConnectionState::Failed);
}

// Lookups that never answer: each budget's places stay taken until the lookup itself returns,
// not merely until its deadline, so the threads they hold stay bounded.
TEST(CandidateLookups, NamesAreBoundedPerConnectionAndInTotalUntilTheLookupsReturn) {
  using detail::LookupBudget;
  vantrel::async::Runtime runtime(2);
  std::mutex mutex;
  std::condition_variable released;
  bool answer = false;
  // A stub lookup that blocks until `answer` is set, so each lookup holds its budget places past
  // its deadline.
  auto hanging = [&](const std::string&) -> vantrel::Result<std::string> {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return answer; });
    return std::string("192.0.2.1");
  };
  // A shared budget of 3 lookups and 2 per connection. Each call passes its connection's budget
  // together with the total.
  auto total = std::make_shared<LookupBudget>(3);
  auto first = std::make_shared<LookupBudget>(2);
  auto second = std::make_shared<LookupBudget>(2);
  auto resolve = [&](const std::shared_ptr<LookupBudget>& connection) {
    std::vector<std::shared_ptr<LookupBudget>> budgets{connection, total};
    // block_on needs a result with a default value.
    auto lookup = [](std::vector<std::shared_ptr<LookupBudget>> budgets,
                     detail::NameLookup hanging) -> vantrel::async::awaitable<std::optional<vantrel::Result<std::string>>> {
      // 50ms is the deadline after which the caller gets an error, while the lookup thread keeps
      // running.
      co_return co_await detail::resolve_candidate_host("a.local", std::move(budgets), 50ms, std::move(hanging));
    };
    return *runtime.block_on(lookup(std::move(budgets), hanging));
  };
  struct Case {
    std::shared_ptr<LookupBudget> connection;
    const char* error;
  };
  // The first two lookups on `first` time out and keep their places, leaving first at 2/2 and
  // total at 2/3. The third on `first` is refused because first is full. The first on `second`
  // takes the last total place. The next on `second` is refused because total is at 3/3, although
  // second still has a free place.
  const Case cases[] = {
      {first, "Failed to resolve a.local: no answer within 50ms"},
      {first, "Failed to resolve a.local: no answer within 50ms"},
      {first, "Failed to resolve a.local: too many name lookups in flight"},  // the connection's two
      {second, "Failed to resolve a.local: no answer within 50ms"},
      {second, "Failed to resolve a.local: too many name lookups in flight"},  // all three
  };
  for (const auto& c : cases) {
    auto result = resolve(c.connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(total->taken(), 3u);
  {
    std::lock_guard lock(mutex);
    answer = true;
  }
  released.notify_all();
  // Releasing the stub lets the hung lookups return, which frees their places in both budgets.
  EXPECT_TRUE(eventually([&] { return total->taken() == 0 && first->taken() == 0; }));
  // With places free and the stub no longer blocking, a lookup returns the stub's address.
  auto answered = resolve(second);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, "192.0.2.1");
  // The check matches a ".local" suffix regardless of case and needs at least one label before it.
  EXPECT_FALSE(detail::is_mdns_name("example.com"));
  EXPECT_TRUE(detail::is_mdns_name("Host-1.LOCAL"));
  EXPECT_FALSE(detail::is_mdns_name(".local"));
}

}  // namespace
}  // namespace vantrel_host::network
