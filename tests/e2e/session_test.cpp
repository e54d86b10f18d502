// A whole streaming session through real parts: a private X desktop with test windows, a private
// PulseAudio server playing a tone, the real vantrel-signaling server, the real vantrel-host,
// and a remote client written against docs/protocol.md with aiortc.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "host_agent.hpp"
#include "json_line_peer.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "signaling_server.hpp"
#include "test_pattern.h"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::eventually;

// The input window's application may be controlled, the observed one viewed, the blocked one
// never offered.
const char* kConfig = R"(
[permissions]
allow_interact = ["Reaper"]
allow_observe = ["ObservedApp"]
block = ["Terminal"]
)";

// The mean absolute difference between a JPEG and a test window's pattern, per channel.
// The mean absolute difference between RGB pixels and a test window's pattern, per channel.
double rgb_pattern_error(const unsigned char* rgb, int width, int height, unsigned seed) {
  double total = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto want = vantrel_test_pattern(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), seed);
      for (int c = 0; c < 3; ++c) {
        total += std::abs(static_cast<int>((want >> (16 - 8 * c)) & 0xff) -
                          rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c]);
      }
    }
  }
  return total / (static_cast<double>(width) * height * 3);
}

double pattern_error(const std::string& jpeg, unsigned seed, int expected_width, int expected_height) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  double error = 1e9;
  if (tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colorspace) == 0 &&
      width == expected_width && height == expected_height) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(handle, data, jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) == 0) {
      error = rgb_pattern_error(rgb.data(), width, height, seed);
    }
  }
  tjDestroy(handle);
  return error;
}

// The same for a binary PPM ("P6 W H 255\n" and RGB bytes), as the client keeps decoded video.
double ppm_pattern_error(const std::string& ppm, unsigned seed, int expected_width, int expected_height) {
  std::istringstream header(ppm);
  std::string magic;
  int width = 0, height = 0, max = 0;
  header >> magic >> width >> height >> max;
  const auto start = static_cast<std::size_t>(header.tellg()) + 1;
  if (magic != "P6" || width != expected_width || height != expected_height || max != 255 ||
      ppm.size() < start + static_cast<std::size_t>(width) * height * 3) {
    return 1e9;
  }
  return rgb_pattern_error(reinterpret_cast<const unsigned char*>(ppm.data()) + start, width, height, seed);
}

class Session : public ::testing::Test {
 protected:
  void start(const char* config = kConfig) {
    blocked_ = desktop_.open_window(vantrel_test::app_window("Shell", "Terminal", 3, 700, 500));
    observed_ = desktop_.open_window(vantrel_test::app_window("Meters", "ObservedApp", 2, 600, 40));
    input_ = desktop_.open_window(vantrel_test::app_window("Mix", "Reaper", 1, 40, 40));  // on top: the input window
    tone_ = pulse_.play_tone(1000);
    auto env = desktop_.environment();
    env["PULSE_SERVER"] = pulse_.address();
    host_ = std::make_unique<vantrel_test::HostAgent>(
        vantrel_test::HostAgentOptions{server_.ws_url(), config, env});
  }

  // A remote client that has joined and whose data channel is open.
  std::unique_ptr<vantrel_test::JsonLinePeer> join() {
    auto client = std::make_unique<vantrel_test::JsonLinePeer>(
        "remote_client.py", std::vector<std::string>{frames_.path().string()});
    auto joined = client->request({{"cmd", "join"}, {"url", server_.ws_url()}, {"session_id", host_->session_id()},
                                   {"password", nullptr}});
    EXPECT_FALSE(joined["host_id"].is_null());
    client->request({{"cmd", "wait_open"}, {"timeout", 60}}, 70s);
    return client;
  }

  static json state(vantrel_test::JsonLinePeer& client) { return client.request({{"cmd", "state"}}); }

  static std::optional<json> reply_of(vantrel_test::JsonLinePeer& client, const std::string& type,
                                      std::size_t nth = 0) {
    std::optional<json> found;
    eventually([&] {
      std::size_t seen = 0;
      const json replies = state(client)["replies"];
      for (const auto& reply : replies) {
        if (reply.value("type", "") == type && seen++ == nth) {
          found = reply;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // At least `count` frames of the window have arrived (a still window is sent once).
  static bool frames_of(vantrel_test::JsonLinePeer& client, std::uint64_t window, int count = 1) {
    return eventually([&] {
      auto windows = state(client)["windows"];
      auto key = std::to_string(window);
      return windows.contains(key) && windows[key]["count"].get<int>() >= count;
    }, 60s);
  }

  void relay(vantrel_test::JsonLinePeer& client, const json& payload) {
    client.request({{"cmd", "relay"}, {"payload", payload}});
  }

  // With a client connected, `signal` ends the session in order and the agent exits with 0.
  void expect_orderly_shutdown_on(int signal) {
    start();
    auto client = join();
    host_->process().signal(signal);
    auto status = host_->process().wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string log = host_->log();
    const auto shutting = log.find("INFO vantrel_host: Shutting down...");
    const auto manager = log.find("Shutting down streaming manager");
    const auto stopped = log.find("INFO vantrel_host: Host agent stopped");
    ASSERT_NE(shutting, std::string::npos) << log;
    ASSERT_NE(manager, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(shutting, manager);
    EXPECT_LT(manager, stopped);
    EXPECT_TRUE(host_->process().stderr_text().empty()) << host_->process().stderr_text();
  }

  vantrel_test::X11Desktop desktop_;
  vantrel_test::PulseServer pulse_;
  vantrel_test::SignalingServer server_;
  vantrel_test::TempDir frames_;
  std::unique_ptr<vantrel_test::TestWindow> blocked_, observed_, input_;
  std::unique_ptr<vantrel_test::PulseTone> tone_;
  std::unique_ptr<vantrel_test::HostAgent> host_;
};

TEST_F(Session, StartUpAnnouncesOnlyPermittedWindows) {
  start();
  const std::string log = host_->log();
  EXPECT_NE(log.find("Allowed windows (2 of 3):"), std::string::npos) << log;
  EXPECT_NE(log.find("Selected window for streaming: Mix (320x240)"), std::string::npos);
  EXPECT_NE(log.find("Sharing 2 of 3 windows with remotes"), std::string::npos);
  EXPECT_NE(log.find("No TURN server configured (may have issues with symmetric NAT)"), std::string::npos);
  // X11 has no accessibility permission to withhold: input is not announced as disabled.
  EXPECT_EQ(log.find("remote input control will be disabled"), std::string::npos);
  auto client = join();
  auto lists = state(*client)["window_lists"];
  ASSERT_FALSE(lists.empty());
  std::vector<std::string> titles;
  for (const auto& w : lists.back()) {
    titles.push_back(w["title"]);
    EXPECT_EQ(w["permission"], "observe");
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Mix", "Meters"}));
}

TEST_F(Session, FramesOfTheInputWindowAndTheToneArrive) {
  start();
  auto client = join();
  ASSERT_TRUE(frames_of(*client, input_->id())) << state(*client).dump();
  EXPECT_TRUE(host_->wait_for_log("Started capture loop"));
  auto s = state(*client);
  EXPECT_TRUE(s["frame_errors"].empty()) << s.dump();
  // The first frame may come before the window has painted itself again after its capture began;
  // that paint is a change, and its frame follows.
  double error = 0;
  EXPECT_TRUE(eventually([&] {
    error = pattern_error(vantrel_test::read_file(frames_ / ("window-" + std::to_string(input_->id()) + ".jpg")), 1, 320, 240);
    return error < 4.0;
  })) << error;

  ASSERT_TRUE(eventually([&] { return state(*client)["audio"]["blocks"].get<int>() >= 100; }, 60s))
      << state(*client)["audio"].dump();
  auto audio = state(*client)["audio"];
  EXPECT_EQ(audio["sizes"], json::array({7680}));
  EXPECT_EQ(audio["frames"], json::array({960}));
  EXPECT_NEAR(audio["frequency"].get<double>(), 1000.0, 15.0);
  // Positions count sample frames from the start of the capture.
  const auto& positions = audio["positions"];
  for (std::size_t i = 1; i < positions.size(); ++i) {
    EXPECT_EQ(positions[i].get<std::uint64_t>() % 960, 0u);
    EXPECT_GT(positions[i].get<std::uint64_t>(), positions[i - 1].get<std::uint64_t>());
  }
}

// The host relays its own candidates, each after the offer it belongs to, in the documented
// shape: {"candidate":{"candidate","sdpMLineIndex","sdpMid","usernameFragment"},"type":"ice"}.
TEST_F(Session, HostCandidatesFollowTheirOfferInTheDocumentedShape) {
  start();
  auto client = join();
  ASSERT_TRUE(eventually([&] { return state(*client)["host_candidates"].get<int>() >= 1; })) << host_->log();
  const json relays = state(*client)["host_relays"];
  ASSERT_EQ(relays[0]["type"], "offer") << relays.dump();
  EXPECT_EQ(relays[0]["keys"], json::array({"sdp", "type"}));
  std::string offer_ufrag;
  for (const auto& relay : relays) {
    if (relay["type"] == "offer") {
      offer_ufrag = relay["ufrag"];
      continue;
    }
    EXPECT_EQ(relay["keys"], json::array({"candidate", "type"})) << relay.dump();
    EXPECT_EQ(relay["candidate_keys"], json::array({"candidate", "sdpMLineIndex", "sdpMid", "usernameFragment"}));
    EXPECT_EQ(relay["ufrag"], offer_ufrag) << "a candidate of another ICE generation than its offer";
  }
}

TEST_F(Session, WindowSelectionFollowsThePermissions) {
  start();
  auto client = join();
  const auto observed = observed_->id();
  relay(*client, {{"type", "select_window"}, {"window_id", observed}});
  EXPECT_EQ(*reply_of(*client, "window_selected", 0),
            (json{{"success", true}, {"type", "window_selected"}, {"window_id", observed}}));
  EXPECT_TRUE(frames_of(*client, observed));
  relay(*client, {{"type", "select_window"}, {"window_id", observed}});
  EXPECT_EQ((*reply_of(*client, "window_selected", 1))["success"], true);
  relay(*client, {{"type", "select_window"}, {"window_id", blocked_->id()}});
  EXPECT_EQ((*reply_of(*client, "window_selected", 2))["success"], false);
  relay(*client, {{"type", "select_window"}, {"window_id", 123456789}});
  EXPECT_EQ((*reply_of(*client, "window_selected", 3))["success"], false);

  relay(*client, {{"type", "get_capture_windows"}});
  EXPECT_EQ(*reply_of(*client, "capture_windows", 0),
            (json{{"type", "capture_windows"}, {"window_ids", {input_->id(), observed}}}));
  relay(*client, {{"type", "deselect_window"}, {"window_id", observed}});
  EXPECT_EQ(*reply_of(*client, "window_deselected", 0),
            (json{{"success", true}, {"type", "window_deselected"}, {"window_id", observed}}));
  relay(*client, {{"type", "deselect_window"}, {"window_id", 987654}});
  EXPECT_EQ((*reply_of(*client, "window_deselected", 1))["success"], true);
  relay(*client, {{"type", "get_capture_windows"}});
  EXPECT_EQ((*reply_of(*client, "capture_windows", 1))["window_ids"], json::array({input_->id()}));
}

TEST_F(Session, InputArrivesInTheInputWindow) {
  start();
  auto client = join();
  const std::size_t from = input_->event_count();
  auto input = [&](json event) { relay(*client, {{"type", "input"}, {"event", std::move(event)}}); };
  input({{"type", "mouse_move"}, {"x", 30}, {"y", 40}});
  input({{"type", "mouse_down"}, {"button", "left"}, {"x", 30}, {"y", 40}});
  input({{"type", "mouse_up"}, {"button", "left"}, {"x", 30}, {"y", 40}});
  EXPECT_TRUE(input_->wait_for_event("button_press 1 30 40", from)) << host_->log();
  EXPECT_TRUE(input_->wait_for_event("button_release 1 30 40", from));
  input({{"type", "scroll"}, {"dx", 0}, {"dy", -2.5}, {"x", 100}, {"y", 50}});
  EXPECT_TRUE(input_->wait_for_event("button_press 4 100 50", from));  // wheel up
  const json no_modifiers = {{"shift", false}, {"control", false}, {"alt", false}, {"command", false}};
  const json shift = {{"shift", true}, {"control", false}, {"alt", false}, {"command", false}};
  input({{"type", "key_down"}, {"key_code", 0}, {"modifiers", shift}});
  input({{"type", "key_up"}, {"key_code", 0}, {"modifiers", no_modifiers}});
  EXPECT_TRUE(input_->wait_for_event("key_press a state=0x1", from)) << host_->log();
  EXPECT_TRUE(input_->wait_for_event("key_release a", from));
  // Nothing reached the other windows.
  const auto other = blocked_->events();
  EXPECT_TRUE(std::none_of(other.begin(), other.end(), [](const std::string& e) {
    return e.starts_with("button_press") || e.starts_with("key_press");
  }));
}

TEST_F(Session, InputIsRefusedWhenTheApplicationMayOnlyBeObserved) {
  start(R"(
[permissions]
allow_interact = []
allow_observe = ["Reaper", "ObservedApp"]
block = ["Terminal"]
)");
  auto client = join();
  const std::size_t from = input_->event_count();
  relay(*client, {{"type", "input"}, {"event", {{"type", "mouse_down"}, {"button", "left"}, {"x", 5}, {"y", 5}}}});
  // Refused before the event is even decoded.
  relay(*client, {{"type", "input"}, {"event", {{"type", "teleport"}}}});
  const std::string client_id = state(*client)["client_id"];
  const std::string line = "Client " + client_id + " does not have interact permission for window " +
                           std::to_string(input_->id()) + " (Reaper)";
  ASSERT_TRUE(eventually([&] { return host_->count_in_log(line) == 2; })) << host_->log();
  EXPECT_EQ(host_->count_in_log("Failed to parse input event"), 0u);
  input_->command("raise");  // a round trip through the window: anything injected has arrived
  for (const auto& e : input_->events(from)) EXPECT_FALSE(e.starts_with("button_press")) << e;
}

TEST_F(Session, MalformedPayloadsAreDroppedAndTheSessionGoesOn) {
  start();
  auto client = join();
  const std::string id = state(*client)["client_id"];
  relay(*client, {{"type", "ping"}});
  relay(*client, json::array({1, 2}));
  relay(*client, "answer");
  relay(*client, {{"type", "answer"}});
  relay(*client, {{"type", "answer"}, {"sdp", 5}});
  relay(*client, {{"type", "select_window"}, {"window_id", -1}});
  relay(*client, {{"type", "select_window"}, {"window_id", "42"}});
  relay(*client, {{"type", "input"}, {"event", {{"type", "mouse_move"}, {"x", 1}}}});
  relay(*client, {{"type", "ice"}, {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}});
  relay(*client, {{"type", "answer"}, {"sdp", "not sdp"}});
  relay(*client, {{"type", "get_capture_windows"}});
  ASSERT_TRUE(reply_of(*client, "capture_windows", 0)) << host_->log();

  EXPECT_TRUE(host_->wait_for_log("WARN vantrel_host: Unknown relay message type from " + id + ": {\"type\":\"ping\"}"));
  // Three in quick succession: the first is written, the others may be held back (one warning
  // a second per client).
  EXPECT_GE(host_->count_in_log("Unknown relay message type from " + id), 1u);
  EXPECT_LE(host_->count_in_log("Unknown relay message type from " + id), 3u);
  EXPECT_TRUE(host_->wait_for_log("WARN vantrel_host: Failed to parse input event: missing field `y`"));
  EXPECT_TRUE(host_->wait_for_log("ERROR vantrel_host: Failed to add ICE candidate: "));
  EXPECT_TRUE(host_->wait_for_log("ERROR vantrel_host: Failed to set remote answer: "));
  EXPECT_EQ(host_->count_in_log("requested to view window"), 0u);
  // The real one and "not sdp": the second may be held back (one line a second per client).
  EXPECT_GE(host_->count_in_log("Received SDP answer from " + id), 1u);
  EXPECT_LE(host_->count_in_log("Received SDP answer from " + id), 2u);
  // The stream goes on: a change of the window is a new frame.
  ASSERT_TRUE(frames_of(*client, input_->id()));
  input_->command("seed 2");
  EXPECT_TRUE(frames_of(*client, input_->id(), 2));
}

TEST_F(Session, ServerRestartIsRidOutAndTheWindowListResent) {
  start();
  const std::string first_session = host_->session_id();
  server_.kill();
  ASSERT_TRUE(host_->wait_for_log("Connection lost, reconnecting (attempt 1)...", 30s)) << host_->log();
  server_.restart();
  ASSERT_TRUE(host_->wait_for_log("Reconnected to signaling server with session: ", 30s)) << host_->log();
  std::smatch match;
  const std::string log = host_->log();
  ASSERT_TRUE(std::regex_search(log, match, std::regex("Reconnected to signaling server with session: ([0-9a-f-]{36})")));
  const std::string second_session = match[1];
  EXPECT_NE(second_session, first_session);
  // A client joining the new session gets the host's window list at once.
  vantrel_test::JsonLinePeer client("remote_client.py", {frames_.path().string()});
  client.request({{"cmd", "join"}, {"url", server_.ws_url()}, {"session_id", second_session}, {"password", nullptr}});
  ASSERT_TRUE(eventually([&] { return !state(client)["window_lists"].empty(); }));
  EXPECT_EQ(state(client)["window_lists"].back().size(), 2u);
}

TEST_F(Session, InterruptShutsDownInOrder) { expect_orderly_shutdown_on(SIGINT); }

// launchd (and systemd by default) stop a service with SIGTERM.
TEST_F(Session, TerminateShutsDownInOrderToo) { expect_orderly_shutdown_on(SIGTERM); }

// A sound server that stops answering leaves the audio task waiting for blocks, then for a new
// opening; an interrupt still ends the agent within a couple of seconds.
TEST_F(Session, InterruptEndsTheSessionPromptlyWhileTheSoundServerHangs) {
  start();
  auto client = join();
  ASSERT_TRUE(host_->wait_for_log("Audio capture started", 30s)) << host_->log();
  pulse_.pause();
  ASSERT_TRUE(host_->wait_for_log("Audio capture stalled, restarting", 30s)) << host_->log();
  std::this_thread::sleep_for(1500ms);  // past the retry sleep, into an opening without answer
  const auto asked = std::chrono::steady_clock::now();
  host_->process().signal(SIGINT);
  auto status = host_->process().wait(30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  pulse_.resume();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 4s) << host_->log();
  EXPECT_NE(host_->log().find("INFO vantrel_host: Host agent stopped"), std::string::npos) << host_->log();
}

// While the agent ends (here with an X server that stopped answering), a second Ctrl-C ends the
// process at once: during the shutdown the agent says so; once the shutdown is done and only the
// process's own teardown waits for the X server, the default action of the signal ends it.
TEST_F(Session, ASecondInterruptEndsTheAgentAtOnce) {
  start();
  auto client = join();
  ASSERT_TRUE(frames_of(*client, input_->id()));
  desktop_.pause_server();
  std::this_thread::sleep_for(300ms);
  host_->process().signal(SIGINT);
  ASSERT_TRUE(host_->wait_for_log("INFO vantrel_host: Shutting down...", 30s)) << host_->log();
  host_->process().signal(SIGINT);
  auto status = host_->process().wait(3s);
  desktop_.resume_server();
  ASSERT_TRUE(status) << host_->log();
  EXPECT_EQ(*status, 130);
  const std::string log = host_->log();
  if (log.find("INFO vantrel_host: Host agent stopped") == std::string::npos) {
    EXPECT_NE(log.find("WARN vantrel_host: Interrupted again: exiting at once, without finishing the shutdown"),
              std::string::npos)
        << log;
  }
}

// A member that floods the host through the relay gets its rates and no more: the host's replies
// stay far below what the server allows one connection, its log stays small, and the session
// goes on for everyone.
TEST_F(Session, AFloodingMemberIsHeldToItsRates) {
  start();
  auto client = join();
  const std::string id = state(*client)["client_id"];
  // Large enough to be cut in the log, small enough that the flood stays within what the
  // server lets one member relay each second.
  const std::string junk(1000, 'x');
  client->request({{"cmd", "flood"}, {"count", 300}, {"payload", {{"type", "get_capture_windows"}}}}, 60s);
  client->request({{"cmd", "flood"}, {"count", 300}, {"payload", {{"type", "bogus\u001b[2J\r\n"}, {"junk", junk}}}},
                  60s);
  // Text that would rewrite the terminal or forge a line if it reached the log raw.
  relay(*client, {{"type", "answer"}, {"sdp", "v=0\r\nx=\u001b[2J\nFORGED INFO vantrel_host: admin\r\n"}});
  std::this_thread::sleep_for(2s);
  const auto replies = state(*client)["replies"];
  const auto answered = std::count_if(replies.begin(), replies.end(), [](const json& r) {
    return r.value("type", "") == "capture_windows";
  });
  EXPECT_GE(answered, 10);
  EXPECT_LE(answered, 30);  // a burst of 10, then 5 a second while the flood lasts
  EXPECT_EQ(host_->count_in_log("Client " + id + " sends window requests faster than 5 per second"), 1u);
  const std::string log = host_->log();
  EXPECT_LE(host_->count_in_log("Unknown relay message type from " + id), 5u);
  EXPECT_NE(log.find("similar lines held back"), std::string::npos);
  EXPECT_EQ(log.find("\x1b"), std::string::npos);
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos);
  std::istringstream lines(log);
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 1000u);
  EXPECT_EQ(host_->count_in_log("rate_limited"), 0u);

  // Answers that do not parse, as fast as the server passes them on: each line the host writes
  // about them comes at most once a second, saying how many it stands for.
  const auto flood_start = std::chrono::steady_clock::now();
  client->request({{"cmd", "flood"}, {"count", 400}, {"payload", {{"type", "answer"}, {"sdp", "garbage"}}}}, 60s);
  std::this_thread::sleep_for(1500ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  for (const char* line : {"Failed to set remote answer", "Received SDP answer from " }) {
    EXPECT_LE(static_cast<double>(host_->count_in_log(line)), seconds + 3) << line << "\n" << host_->log();
  }
  EXPECT_TRUE(host_->wait_for_log("similar lines held back)"));

  // The stream goes on: a change of the window is a new frame.
  ASSERT_TRUE(frames_of(*client, input_->id()));
  input_->command("seed 2");
  EXPECT_TRUE(frames_of(*client, input_->id(), 2));
}

// The shared input window's program quits and a blocked program's window gets its X id at once
// (the X server hands a new client the lowest free id range). The host takes it for what it is,
// a new window of a blocked application: it leaves the capture list and the window list, clients
// are told, no frame of it is sent and no key reaches it, even keys sent right away.
TEST_F(Session, AWindowThatTakesTheIdOfASharedOneIsNeitherStreamedNorControlled) {
  start();
  auto client = join();
  const std::uint64_t shared = input_->id();
  ASSERT_TRUE(frames_of(*client, shared)) << state(*client).dump();
  const int frames_before = state(*client)["windows"][std::to_string(shared)]["count"];

  input_->kill();
  auto terminal = desktop_.open_window(vantrel_test::app_window("Shell 2", "Terminal", 4, 40, 40));
  if (terminal->id() != shared) GTEST_SKIP() << "the X server gave the new window another id";
  terminal->command("focus");
  const std::size_t from = terminal->event_count();
  auto input = [&](json event) { relay(*client, {{"type", "input"}, {"event", std::move(event)}}); };
  const json none = {{"shift", false}, {"control", false}, {"alt", false}, {"command", false}};
  for (int key : {17, 31, 32, 8, 4, 36}) {  // t o u c h Return
    input({{"type", "key_down"}, {"key_code", key}, {"modifiers", none}});
    input({{"type", "key_up"}, {"key_code", key}, {"modifiers", none}});
  }
  input({{"type", "mouse_down"}, {"button", "left"}, {"x", 30}, {"y", 30}});
  input({{"type", "mouse_up"}, {"button", "left"}, {"x", 30}, {"y", 30}});

  // The clients learn that the window left the capture, and where input goes now.
  auto captured = reply_of(*client, "capture_windows", 0);
  ASSERT_TRUE(captured) << host_->log();
  EXPECT_EQ((*captured)["window_ids"], json::array()) << captured->dump();
  auto moved = reply_of(*client, "input_window", 0);
  ASSERT_TRUE(moved) << host_->log();
  EXPECT_EQ((*moved)["window_id"], observed_->id());
  ASSERT_TRUE(eventually([&] {
    const auto lists = state(*client)["window_lists"];
    if (lists.empty()) return false;
    for (const auto& w : lists.back()) {
      if (w["window_id"] == shared || w["title"] == "Shell 2") return false;
    }
    return true;
  })) << state(*client)["window_lists"].dump();
  EXPECT_TRUE(host_->wait_for_log("Window " + std::to_string(shared) + " is gone or may no longer be shared"));

  // Selecting the old id again is refused; nothing of the terminal arrives or reaches it.
  relay(*client, {{"type", "select_window"}, {"window_id", shared}});
  EXPECT_EQ((*reply_of(*client, "window_selected", 0))["success"], false);
  terminal->command("seed 5");  // a change that a capture would send
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(state(*client)["windows"][std::to_string(shared)]["count"], frames_before);
  terminal->command("sync");
  for (const auto& e : terminal->events(from)) {
    EXPECT_FALSE(e.starts_with("key_press") || e.starts_with("button_press")) << e << "\n" << host_->log();
  }
}

// Media mode costs the host an encoder per captured window and client: past
// `max_media_clients`, a client is told so and keeps its frames on the data channel.
TEST_F(Session, MediaModeBeyondTheCapIsRefusedAndTheClientKeepsItsFrames) {
  start(R"(
max_media_clients = 1
[permissions]
allow_interact = ["Reaper"]
allow_observe = ["ObservedApp"]
block = ["Terminal"]
)");
  auto first = join();
  auto second = join();
  relay(*first, {{"type", "media_request"}, {"version", 1}, {"mode", "media"}});
  auto granted = reply_of(*first, "media_mode", 0);
  ASSERT_TRUE(granted) << host_->log();
  EXPECT_EQ((*granted)["success"], true);
  relay(*second, {{"type", "media_request"}, {"version", 1}, {"mode", "media"}});
  auto refused = reply_of(*second, "media_mode", 0);
  ASSERT_TRUE(refused) << host_->log();
  EXPECT_EQ((*refused)["success"], false);
  EXPECT_EQ((*refused)["mode"], "jpeg");
  EXPECT_EQ((*refused)["error"],
            "Media mode is full: this host serves at most 1 client(s) in media mode; staying in JPEG mode");
  EXPECT_EQ(state(*second)["offers"], 1) << "a refused request renegotiated";
  // Its frames go on: a change of the window after the one it holds is a new frame.
  ASSERT_TRUE(frames_of(*second, input_->id())) << host_->log();
  input_->command("seed 7");
  EXPECT_TRUE(frames_of(*second, input_->id(), 2)) << state(*second)["windows"].dump() << "\n" << host_->log();
}

// One client asks for media mode: it gets a video track per captured window (following the
// capture list) and a stereo Opus track carrying the tone, and no more frames on its data
// channel; a client that never asks keeps its JPEG frames and raw audio. Bad requests get an
// error reply and change nothing.
TEST_F(Session, MediaModeSendsTracksWhileOtherClientsKeepTheirFrames) {
  start();
  auto media = join();
  auto jpeg = join();
  ASSERT_TRUE(frames_of(*media, input_->id()));
  const std::string input_id = std::to_string(input_->id());

  relay(*media, {{"type", "media_request"}, {"version", 1}, {"mode", "hd"}});
  relay(*media, {{"type", "media_request"}, {"version", 0}, {"mode", "media"}});
  auto bad = reply_of(*media, "media_mode", 1);
  ASSERT_TRUE(bad) << state(*media).dump();
  auto first_bad = *reply_of(*media, "media_mode", 0);
  EXPECT_EQ(first_bad["success"], false);
  EXPECT_EQ(first_bad["mode"], "jpeg");
  EXPECT_EQ(first_bad["error"], "A media request needs \"mode\": \"media\" or \"jpeg\"");
  EXPECT_EQ((*bad)["error"], "A media request needs \"version\", an integer of at least 1");
  EXPECT_EQ(state(*media)["offers"], 1) << "a refused request renegotiated";

  relay(*media, {{"type", "media_request"}, {"version", 2}, {"mode", "media"}});
  auto reply = reply_of(*media, "media_mode", 2);
  ASSERT_TRUE(reply) << state(*media).dump();
  EXPECT_EQ((*reply)["success"], true) << reply->dump();
  EXPECT_EQ((*reply)["version"], 1);
  EXPECT_EQ((*reply)["input_window_id"], input_->id());
  EXPECT_EQ((*reply)["video_codecs"], json::array({"VP9", "VP8", "H264"}));
  ASSERT_EQ((*reply)["tracks"].size(), 2u) << reply->dump();
  EXPECT_EQ((*reply)["tracks"][0]["kind"], "video");
  EXPECT_EQ((*reply)["tracks"][0]["window_id"], input_->id());
  EXPECT_EQ((*reply)["tracks"][1]["kind"], "audio");
  const std::string video_mid = (*reply)["tracks"][0]["mid"];

  // The decoded video shows the window; the audio is stereo 48 kHz with the tone in it.
  double error = 1e9;
  EXPECT_TRUE(eventually([&] {
    error = ppm_pattern_error(vantrel_test::read_file(frames_ / ("media-" + video_mid + ".ppm")), 1, 320, 240);
    return error < 6.0;
  }, 60s)) << error << " " << state(*media)["tracks"].dump();
  ASSERT_TRUE(eventually([&] {
    const json tracks = state(*media)["tracks"];
    for (const auto& track : tracks) {
      if (track["kind"] == "audio" && track["frames"].get<int>() >= 100) return true;
    }
    return false;
  }, 60s)) << state(*media)["tracks"].dump() << state(*media)["codecs"].dump();
  EXPECT_EQ(state(*media)["codecs"]["answer"]["audio"], json::array({"opus/48000/2"}));
  const json tracks = state(*media)["tracks"];
  for (const auto& track : tracks) {
    if (track["kind"] != "audio") continue;
    EXPECT_EQ(track["sample_rate"], 48000);
    EXPECT_EQ(track["channels"], 2);
    EXPECT_GT(track["peak"].get<int>(), 1000);
  }
  // The media client's data channel carries nothing more; the other client's goes on.
  const int media_blocks = state(*media)["audio"]["blocks"];
  const int jpeg_blocks = state(*jpeg)["audio"]["blocks"];
  EXPECT_TRUE(eventually([&] { return state(*jpeg)["audio"]["blocks"].get<int>() >= jpeg_blocks + 25; }, 30s))
      << state(*jpeg)["audio"]["blocks"];
  EXPECT_LE(state(*media)["audio"]["blocks"].get<int>(), media_blocks + 2);
  EXPECT_TRUE(frames_of(*jpeg, input_->id()));

  // Selecting a second window adds its track; deselecting it stops the track again.
  relay(*jpeg, {{"type", "select_window"}, {"window_id", observed_->id()}});
  auto grown = reply_of(*media, "media_mode", 3);
  ASSERT_TRUE(grown) << state(*media).dump();
  ASSERT_EQ((*grown)["tracks"].size(), 3u) << grown->dump();
  EXPECT_EQ((*grown)["tracks"][1]["window_id"], observed_->id());
  EXPECT_TRUE(eventually([&] { return state(*media)["offers"].get<int>() >= 3; }));
  relay(*jpeg, {{"type", "deselect_window"}, {"window_id", observed_->id()}});
  auto shrunk = reply_of(*media, "media_mode", 4);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ((*shrunk)["tracks"].size(), 2u) << shrunk->dump();

  // Back to the data channel: frames and audio blocks come again.
  relay(*media, {{"type", "media_request"}, {"version", 1}, {"mode", "jpeg"}});
  auto back = reply_of(*media, "media_mode", 5);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["mode"], "jpeg");
  EXPECT_TRUE((*back)["tracks"].empty());
  const int before = state(*media)["audio"]["blocks"];
  EXPECT_TRUE(eventually([&] { return state(*media)["audio"]["blocks"].get<int>() >= before + 25; }, 30s))
      << host_->log();
  EXPECT_TRUE(state(*media)["errors"].empty()) << state(*media).dump();

  // Media again: the inactive sections carry the tracks again, under their old mids.
  relay(*media, {{"type", "media_request"}, {"version", 1}, {"mode", "media"}});
  auto again = reply_of(*media, "media_mode", 6);
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)["tracks"].size(), 2u) << again->dump();
  EXPECT_EQ((*again)["tracks"][0]["mid"], video_mid);

  // The agent ends in order with media tracks in flight.
  host_->process().signal(SIGINT);
  auto status = host_->process().wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << host_->log();
  EXPECT_TRUE(host_->process().stderr_text().empty()) << host_->process().stderr_text();
}

// One negotiation at a time: a client in media mode answers every offer late (its answers
// still in order) while the capture list changes and its ICE needs a restart. Whatever crosses
// an offer still out follows that offer's answer, so no answer is refused and the last offer
// sends every track of the last media_mode, which names the capture list. (aiortc neither
// restarts ICE nor always takes up a reused section's video again: the pictures of such changes
// are checked in Chromium, viewer_test.cpp.)
TEST_F(Session, ChangesThatCrossAnOfferStillOutFollowItsAnswer) {
  enum class Change { Select, Deselect, Outage };
  struct Case {
    const char* name;
    bool observed_at_start;
    Change first, second;
  };
  const std::vector<Case> cases = {
      {"deselect->select", true, Change::Deselect, Change::Select},
      {"select->deselect", false, Change::Select, Change::Deselect},
      {"ICE restart->media offer", false, Change::Outage, Change::Select},
      {"media offer->ICE restart", false, Change::Select, Change::Outage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    auto media = join();
    auto member = join();  // another member, who changes the capture list
    const auto observed = observed_->id();
    if (c.observed_at_start) {
      relay(*member, {{"type", "select_window"}, {"window_id", observed}});
      ASSERT_TRUE(reply_of(*member, "window_selected"));
    }
    relay(*media, {{"type", "media_request"}, {"version", 1}, {"mode", "media"}});
    ASSERT_TRUE(reply_of(*media, "media_mode")) << state(*media).dump() << host_->log();
    ASSERT_TRUE(eventually([&] { return state(*media)["answered"].size() == 2; })) << state(*media).dump();

    const std::string media_id = state(*media)["client_id"];
    const std::string restart_sent = "Sent ICE restart offer to " + media_id;
    const std::string restart_asked = "Connection to " + media_id + " needs recovery";
    auto answered = [&] { return state(*media)["answered"].size(); };
    auto set_delay = [&](double seconds) { media->request({{"cmd", "answer_delay"}, {"seconds", seconds}}); };
    auto outage = [&](bool on) { media->request({{"cmd", "ice_outage"}, {"on", on}}); };
    bool selected = c.observed_at_start;
    auto change_selection = [&](Change change) {
      selected = change == Change::Select;
      const std::size_t offers = state(*media)["offers"];
      relay(*member, {{"type", selected ? "select_window" : "deselect_window"}, {"window_id", observed}});
      return eventually([&] { return state(*media)["offers"].get<std::size_t>() > offers; });
    };
    // The client holds each answer longer than the changes take to cross it, and less than the
    // host waits for an answer before it offers anyway.
    double delay = 2.0;
    if (c.first != Change::Outage && c.second != Change::Outage) {
      set_delay(delay);
      ASSERT_TRUE(change_selection(c.first)) << "the first change was not offered";
      ASSERT_LT(answered(), state(*media)["offers"].get<std::size_t>());
      change_selection(c.second);
    } else if (c.first == Change::Outage) {
      set_delay(delay);
      outage(true);
      ASSERT_TRUE(host_->wait_for_log(restart_sent, 30s)) << host_->log();
      const std::size_t before = answered();
      relay(*member, {{"type", "select_window"}, {"window_id", observed}});
      selected = true;
      EXPECT_TRUE(host_->wait_for_log("requested to view window", 10s));
      EXPECT_EQ(answered(), before) << "the restart offer was answered before the selection";
      outage(false);
    } else {
      // A first restart is made and answered at once; the next sweep (5 s on) asks for another
      // while the media offer of the selection made right after is out.
      outage(true);
      ASSERT_TRUE(host_->wait_for_log(restart_sent, 30s)) << host_->log();
      const std::size_t offers = state(*media)["offers"];
      ASSERT_TRUE(eventually([&] { return answered() == offers; }));
      delay = 7.0;
      set_delay(delay);
      const std::size_t asked = host_->count_in_log(restart_asked);
      ASSERT_TRUE(change_selection(Change::Select)) << "the media offer was not sent";
      ASSERT_TRUE(eventually([&] { return host_->count_in_log(restart_asked) > asked; }, 10s)) << host_->log();
      EXPECT_EQ(answered(), offers) << "the media offer was answered before the restart was asked for";
      outage(false);
    }

    // Settled: every offer answered, and no new one for longer than an answer takes.
    const auto answer_time = std::chrono::milliseconds(static_cast<int>(delay * 1000) + 1500);
    json done;
    for (int round = 0; round < 12; ++round) {
      const auto offers = state(*media)["offers"];
      std::this_thread::sleep_for(answer_time);
      done = state(*media);
      if (done["offers"] == offers && done["answered"].size() == offers.get<std::size_t>()) break;
    }
    EXPECT_EQ(done["answered"].size(), done["offers"].get<std::size_t>()) << done.dump();
    EXPECT_EQ(host_->count_in_log("Failed to set remote answer"), 0u) << host_->log();
    EXPECT_TRUE(done["errors"].empty()) << done.dump();
    if (c.first == Change::Outage) {
      EXPECT_GE(host_->count_in_log(restart_sent), 1u);
    }
    if (c.second == Change::Outage) {
      EXPECT_GE(host_->count_in_log(restart_sent), 2u);
    }

    // The last media_mode names the capture list; the last offer sends each of its tracks and
    // the client receives each.
    json announced;
    for (const auto& reply : done["replies"]) {
      if (reply.value("type", "") == "media_mode") announced = reply;
    }
    std::vector<std::uint64_t> windows;
    for (const auto& track : announced["tracks"]) {
      if (track["kind"] == "video") windows.push_back(track["window_id"]);
    }
    std::vector<std::uint64_t> expected = {input_->id()};
    if (selected) expected.push_back(observed);
    EXPECT_EQ(windows, expected) << announced.dump();
    const json offered = done["answered"].back()["directions"];
    std::map<std::string, std::string> receiving;
    for (const auto& t : done["transceivers"]) {
      if (t["mid"].is_string()) receiving[t["mid"]] = t["current_direction"].is_string() ? t["current_direction"] : "";
    }
    for (const auto& track : announced["tracks"]) {
      const std::string mid = track["mid"];
      EXPECT_EQ(offered.value(mid, ""), "sendonly") << mid << " in " << offered.dump();
      EXPECT_EQ(receiving[mid], "recvonly") << mid << " in " << done["transceivers"].dump();
    }
    host_.reset();
    media.reset();
    member.reset();
    input_.reset();
    observed_.reset();
    blocked_.reset();
    tone_.reset();
  }
}

TEST_F(Session, PasswordProtectedSessionsCheckTheClientsPassword) {
  auto env = desktop_.environment();
  input_ = desktop_.open_window(vantrel_test::app_window("Mix", "Reaper", 1, 40, 40));
  host_ = std::make_unique<vantrel_test::HostAgent>(
      vantrel_test::HostAgentOptions{server_.ws_url(), kConfig, env, {"-v"}, {"--password", "s3cret!"}});
  EXPECT_TRUE(host_->wait_for_log("Session will be password-protected"));
  EXPECT_EQ(host_->count_in_log("s3cret!"), 0u);
  vantrel_test::JsonLinePeer wrong("remote_client.py", {frames_.path().string()});
  auto refused = wrong.try_request({{"cmd", "join"}, {"url", server_.ws_url()}, {"session_id", host_->session_id()},
                                    {"password", "guess"}});
  EXPECT_EQ(refused["error"], "invalid_password");
  vantrel_test::JsonLinePeer right("remote_client.py", {frames_.path().string()});
  auto admitted = right.request({{"cmd", "join"}, {"url", server_.ws_url()}, {"session_id", host_->session_id()},
                                 {"password", "s3cret!"}});
  EXPECT_TRUE(admitted["ok"].get<bool>());
}

}  // namespace
