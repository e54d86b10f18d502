// The host's control page against the whole real system: a private X desktop with test windows,
// a PulseAudio server playing a tone, vantrel-signaling, vantrel-host, remote clients written
// against docs/protocol.md (aiortc) and headless Chromium on the page (tests/e2e/control_page.mjs).
// What each action does is checked where it lands: at the client, in the test windows' input
// logs, and in the frames and audio that keep coming or stop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "host_agent.hpp"
#include "json_line_peer.hpp"
#include "namespaces.hpp"
#include "network_lab.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "signaling_server.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::eventually;

const char* kConfig = R"(
control_port = 0
[permissions]
allow_interact = ["Reaper"]
allow_observe = ["ObservedApp"]
block = ["Terminal"]
)";

class ControlPage : public ::testing::Test {
 protected:
  void start(std::string config = kConfig, std::vector<std::string> prefix = {}) {
    blocked_ = desktop_.open_window(vantrel_test::app_window("Shell", "Terminal", 3, 700, 500));
    // The input window repaints itself all the time, so that frames keep coming while it is sent.
    auto input = vantrel_test::app_window("Mix", "Reaper", 1, 40, 40);
    input.animate_fps = 10;
    input_ = desktop_.open_window(input);
    tone_ = pulse_.play_tone(1000);
    auto env = desktop_.environment();
    env["PULSE_SERVER"] = pulse_.address();
    env["XDG_RUNTIME_DIR"] = runtime_.path().string();
    vantrel_test::HostAgentOptions options{server_url_.empty() ? server_->ws_url() : server_url_, std::move(config),
                                           env};
    options.command_prefix = std::move(prefix);
    host_ = std::make_unique<vantrel_test::HostAgent>(options);
    static const std::regex login("Control page \\(open it in a browser on this machine\\): (http://127\\.0\\.0\\.1:(\\d+)/\\?token=([0-9a-f]{64}))");
    std::smatch match;
    ASSERT_TRUE(eventually([&] {
      const std::string out = host_->log();
      if (!std::regex_search(out, match, login)) return false;
      login_url_ = match[1];
      port_ = match[2];
      token_ = match[3];
      return true;
    })) << host_->log();
  }

  std::unique_ptr<vantrel_test::JsonLinePeer> join(bool wait_open = true) {
    auto client = std::make_unique<vantrel_test::JsonLinePeer>(
        "remote_client.py", std::vector<std::string>{frames_.path().string()});
    auto joined = client->request({{"cmd", "join"}, {"url", server_->ws_url()}, {"session_id", host_->session_id()},
                                   {"password", nullptr}});
    EXPECT_FALSE(joined["host_id"].is_null());
    if (wait_open) client->request({{"cmd", "wait_open"}, {"timeout", 60}}, 70s);
    return client;
  }

  static json state(vantrel_test::JsonLinePeer& client) { return client.request({{"cmd", "state"}}); }

  // The newest host_state the client got, or an empty object.
  static json host_state(vantrel_test::JsonLinePeer& client) {
    json last = json::object();
    const json replies = state(client)["replies"];
    for (const auto& reply : replies) {
      if (reply.value("type", "") == "host_state") last = reply;
    }
    return last;
  }

  static int frame_count(vantrel_test::JsonLinePeer& client, std::uint64_t window) {
    const json windows = state(client)["windows"];
    const auto key = std::to_string(window);
    return windows.contains(key) ? windows[key]["count"].get<int>() : 0;
  }
  static int audio_blocks(vantrel_test::JsonLinePeer& client) { return state(client)["audio"]["blocks"].get<int>(); }

  // Runs the actions on the page in a fresh Chromium; fails the test when one fails.
  // With VANTREL_SCREENSHOT_DIR set, each run ends with a screenshot at desktop and phone width.
  json page(json actions) {
    const char* dir = std::getenv("VANTREL_SCREENSHOT_DIR");
    if (dir) {
      const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      const std::string n = std::to_string(page_runs_++);
      actions.push_back({{"action", "screenshot"}, {"name", name + "-" + n + ".png"}});
      actions.push_back({{"action", "screenshot"}, {"name", name + "-" + n + "-phone.png"}, {"width", 390}, {"height", 800}});
    }
    std::vector<std::string> argv = {"node", std::string(VANTREL_SOURCE_DIR) + "/tests/e2e/control_page.mjs", "--url",
                                     login_url_, "--actions", actions.dump()};
    if (dir) {
      argv.push_back("--screenshot-dir");
      argv.push_back(dir);
    }
    auto result = vantrel_test::run(argv, {}, 120s);
    json output;
    try {
      output = json::parse(result.out);
    } catch (const json::exception&) {
    }
    EXPECT_EQ(result.status, 0) << result.out << result.err << "\nhost:\n"
                                << host_->log() << host_->process().stderr_text();
    EXPECT_EQ(output.value("page_errors", json::array()), json::array()) << output.dump(1);
    return output;
  }

  std::string client_card(const std::string& client_id) const {
    return "li[data-client-id=\"" + client_id + "\"]";
  }

  void click_input(vantrel_test::JsonLinePeer& client, int x, int y) {
    for (const char* type : {"mouse_down", "mouse_up"}) {
      client.request({{"cmd", "relay"},
                      {"payload", {{"type", "input"}, {"event", {{"type", type}, {"button", "left"}, {"x", x}, {"y", y}}}}}});
    }
  }

  vantrel_test::X11Desktop desktop_;
  vantrel_test::PulseServer pulse_;
  std::unique_ptr<vantrel_test::SignalingServer> server_ = std::make_unique<vantrel_test::SignalingServer>();
  std::string server_url_;
  vantrel_test::TempDir frames_, runtime_;
  std::unique_ptr<vantrel_test::TestWindow> blocked_, input_;
  std::unique_ptr<vantrel_test::PulseTone> tone_;
  std::unique_ptr<vantrel_test::HostAgent> host_;
  std::string login_url_, port_, token_;
  int page_runs_ = 0;
};

// Taking a client's control away drops its clicks at once while its frames go on; giving it
// back lets them through; removing it ends its session.
TEST_F(ControlPage, RevokeInputThenRemoveTheClient) {
  start();
  auto client = join();
  const std::string id = state(*client)["client_id"];
  const std::string card = client_card(id);
  // The address file is the user's alone.
  const auto url_file = runtime_ / "vantrel" / ("control-" + port_ + ".url");
  EXPECT_EQ(vantrel_test::read_file(url_file), login_url_ + "\n");
  EXPECT_EQ(std::filesystem::status(url_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(host_->log().find(token_), host_->log().rfind(token_)) << "the token is printed once";

  page({{{"action", "wait_text"}, {"selector", card}, {"text", "may control"}},
        {{"action", "click"}, {"selector", card + " [data-action=input]"}},
        {{"action", "wait_text"}, {"selector", card}, {"text", "view only"}}});
  EXPECT_TRUE(host_->wait_for_log("Control page: client " + id + " is now view only"));
  ASSERT_TRUE(eventually([&] { return host_state(*client).value("view_only", false); })) << state(*client).dump();

  const std::size_t from = input_->event_count();
  const int frames_before = frame_count(*client, input_->id());
  click_input(*client, 30, 40);
  EXPECT_TRUE(eventually([&] { return frame_count(*client, input_->id()) >= frames_before + 5; }, 30s))
      << "frames stopped with the input";
  input_->command("raise");  // a round trip through the window: anything injected has arrived
  for (const auto& e : input_->events(from)) EXPECT_FALSE(e.starts_with("button_press")) << e;

  page({{{"action", "click"}, {"selector", card + " [data-action=input]"}},
        {{"action", "wait_text"}, {"selector", card}, {"text", "may control"}}});
  ASSERT_TRUE(eventually([&] { return !host_state(*client).value("view_only", true); }));
  click_input(*client, 31, 41);
  EXPECT_TRUE(input_->wait_for_event("button_press 1 31 41", from)) << host_->log();

  page({{{"action", "click"}, {"selector", card + " [data-action=kick]"}},
        {{"action", "wait_text"}, {"selector", "#clients-empty"}, {"text", "Nobody"}}});
  EXPECT_TRUE(eventually([&] {
    const json messages = state(*client)["server_messages"];
    return std::find(messages.begin(), messages.end(), "kicked") != messages.end();
  })) << state(*client).dump();
  EXPECT_TRUE(host_->wait_for_log("Control page: removing client " + id));
  EXPECT_TRUE(host_->wait_for_log("Removing peer: " + id));
}

// Pausing stops frames and audio (viewers are told), resuming brings both back.
TEST_F(ControlPage, PauseStopsFramesAndAudioAndResumeRestartsThem) {
  start();
  auto client = join();
  ASSERT_TRUE(eventually([&] { return audio_blocks(*client) >= 50 && frame_count(*client, input_->id()) >= 3; }, 60s))
      << state(*client).dump();

  page({{{"action", "click"}, {"selector", "#pause"}},
        {{"action", "wait_text"}, {"selector", "#sharing"}, {"text", "paused"}}});
  ASSERT_TRUE(eventually([&] { return host_state(*client).value("paused", false); })) << state(*client).dump();
  EXPECT_TRUE(host_->wait_for_log("Audio capture paused"));
  std::this_thread::sleep_for(1s);  // what was on its way when the pause began
  const int frames = frame_count(*client, input_->id());
  const int blocks = audio_blocks(*client);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(frame_count(*client, input_->id()), frames) << "frames while paused";
  EXPECT_EQ(audio_blocks(*client), blocks) << "audio while paused";

  page({{{"action", "press"}, {"selector", "#pause"}, {"key", "Enter"}},  // by keyboard, too
        {{"action", "wait_text"}, {"selector", "#sharing"}, {"text", "on"}}});
  ASSERT_TRUE(eventually([&] { return !host_state(*client).value("paused", true); }));
  EXPECT_TRUE(eventually([&] { return frame_count(*client, input_->id()) >= frames + 5; }, 30s));
  EXPECT_TRUE(eventually([&] { return audio_blocks(*client) >= blocks + 50; }, 30s)) << host_->log();
}

// Blocking the input window's application takes it out of the clients' window list and stops
// its frames at once; "save" keeps the change in the configuration file, comments and all.
TEST_F(ControlPage, BlockingAnApplicationRemovesItsWindowAndSavesTheRule) {
  start(std::string("# the studio's rules\n") + kConfig);
  auto client = join();
  ASSERT_TRUE(eventually([&] { return frame_count(*client, input_->id()) >= 3; }, 60s));
  const std::string row = "li[data-window-id=\"" + std::to_string(input_->id()) + "\"]";
  page({{{"action", "select"}, {"selector", row + " select"}, {"value", "block"}},
        {{"action", "wait_text"}, {"selector", row}, {"text", "not sent"}},
        {{"action", "click"}, {"selector", "#save"}},
        {{"action", "wait_text"}, {"selector", "#save-state"}, {"text", "Saved rules"}}});
  ASSERT_TRUE(eventually([&] {
    const json lists = state(*client)["window_lists"];
    if (lists.empty()) return false;
    for (const auto& w : lists.back()) {
      if (w["window_id"] == input_->id()) return false;
    }
    return true;
  })) << state(*client).dump();
  std::this_thread::sleep_for(1s);
  const int frames = frame_count(*client, input_->id());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(frame_count(*client, input_->id()), frames);
  EXPECT_TRUE(host_->wait_for_log("Stopped capturing window " + std::to_string(input_->id())));
  // Input to the now blocked window is refused too.
  const std::size_t from = input_->event_count();
  click_input(*client, 20, 20);
  input_->command("raise");
  for (const auto& e : input_->events(from)) EXPECT_FALSE(e.starts_with("button_press")) << e;

  const std::string saved = vantrel_test::read_file(host_->directory() / "vantrel-host.toml");
  EXPECT_NE(saved.find("# the studio's rules\n\ncontrol_port = 0\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("allow_interact = []"), std::string::npos) << saved;
  EXPECT_NE(saved.find("block = [\"Terminal\", \"Reaper\"]"), std::string::npos) << saved;
}

// With "ask before letting anyone in", a joining client waits (and gets nothing) until the host
// lets it in; one the host turns away is told why.
TEST_F(ControlPage, AskBeforeLettingClientsIn) {
  start(std::string("ask_before_admitting = true\n") + kConfig);
  auto first = join(false);
  const std::string first_id = state(*first)["client_id"];
  ASSERT_TRUE(eventually([&] { return host_state(*first).value("waiting", false); })) << state(*first).dump();
  EXPECT_EQ(state(*first)["offers"], 0);
  // What a waiting client sends is dropped: no input reaches the desktop.
  const std::size_t from = input_->event_count();
  click_input(*first, 25, 25);

  page({{{"action", "wait_text"}, {"selector", client_card(first_id)}, {"text", "waiting"}},
        {{"action", "click"}, {"selector", client_card(first_id) + " [data-action=admit]"}},
        {{"action", "wait_text"}, {"selector", client_card(first_id)}, {"text", "connected"}}});
  first->request({{"cmd", "wait_open"}, {"timeout", 60}}, 70s);
  EXPECT_TRUE(eventually([&] { return !host_state(*first).value("waiting", true); }));
  input_->command("raise");
  for (const auto& e : input_->events(from)) EXPECT_FALSE(e.starts_with("button_press")) << e;

  auto second = join(false);
  const std::string second_id = state(*second)["client_id"];
  page({{{"action", "click"}, {"selector", client_card(second_id) + " [data-action=refuse]"}},
        {{"action", "wait_text"}, {"selector", "#clients"}, {"text", first_id.substr(0, 8)}}});
  EXPECT_TRUE(host_->wait_for_log("Control page: turning client " + second_id + " away"));
  EXPECT_TRUE(eventually([&] {
    const json messages = state(*second)["server_messages"];
    return std::find(messages.begin(), messages.end(), "kicked") != messages.end();
  }));
  EXPECT_EQ(state(*second)["offers"], 0);
}

// Only the page itself, with its token, may change anything: requests without the token, and
// requests a page of another origin makes with the browser's cookie, are refused.
TEST_F(ControlPage, OutsidersAreRefused) {
  start();
  const std::string base = "http://127.0.0.1:" + port_;
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VANTREL_SOURCE_DIR) + "/tests/e2e/http_probe.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vantrel_test::run(argv, {}, 20s);
  };
  EXPECT_EQ(curl({"GET", base + "/api/state"}).out, "403\n");
  EXPECT_EQ(curl({"POST", base + "/api/pause", "--body", R"({"paused":true})"}).out, "403\n");
  EXPECT_EQ(curl({"GET", base + "/api/state", "--cookie", "vantrel_control_" + port_ + "=" + token_}).out, "200\n");

  const json run = page({{{"action", "foreign_post"}, {"from", server_->http_url()}, {"path", "/api/pause"},
                          {"body", R"({"paused":true})"}},
                         {{"action", "state"}}});
  EXPECT_EQ(run["results"][1]["state"]["paused"], false) << run.dump(1);
  EXPECT_EQ(host_->count_in_log("Control page: sharing paused"), 0u);
}

// The page answers on loopback only: from another machine, and at the host's own address on its
// network, nothing is listening.
TEST_F(ControlPage, NotReachableOnANetworkAddress) {
  if (auto why = vantrel_test::NetworkLab::unavailable_reason()) GTEST_SKIP() << *why;
  vantrel_test::NetworkLab lab;
  const auto site = lab.add_site("host", vantrel_test::Nat::None);
  server_.reset();
  vantrel_test::SignalingServerOptions server_options;
  server_options.bind = vantrel_test::NetworkLab::kPublicAddress;
  server_options.command_prefix = vantrel_test::NetworkLab::in(lab.public_ns(), {});
  server_ = std::make_unique<vantrel_test::SignalingServer>(server_options);
  server_url_ = server_->ws_url();
  start(kConfig, vantrel_test::NetworkLab::in(site.ns, {}));

  auto probe = [&](const std::string& ns, const std::string& url) {
    auto argv = vantrel_test::NetworkLab::in(
        ns, {"/usr/bin/python3", std::string(VANTREL_SOURCE_DIR) + "/tests/e2e/http_probe.py", "GET", url, "--cookie",
             "vantrel_control_" + port_ + "=" + token_});
    return vantrel_test::run(argv, {}, 20s).out;
  };
  EXPECT_EQ(probe(site.ns, "http://127.0.0.1:" + port_ + "/api/state"), "200\n");
  EXPECT_EQ(probe(site.ns, "http://" + site.address + ":" + port_ + "/api/state"), "refused\n");
  EXPECT_EQ(probe(lab.public_ns(), "http://" + site.address + ":" + port_ + "/api/state"), "refused\n");
}

}  // namespace
