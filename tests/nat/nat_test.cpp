// Whole sessions across real network topologies: network namespaces joined by a bridge (the
// "public" segment 198.18.0.0/24), NAT routers masquerading with nftables, the real
// vantrel-signaling and coturn on the public side, the real vantrel-host in one site and the
// browser viewer in headless Chromium (viewer/test/e2e/drive.mjs) in another. The host's desktop
// (Xvfb) and sound server (PulseAudio) are reached over Unix sockets from inside its namespace.
// Every test prints the candidate pair each end selected.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <regex>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_agent.hpp"
#include "network_lab.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "signaling_server.hpp"
#include "turn_server.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::Nat;
using vantrel_test::NetworkLab;
using vantrel_test::Site;

const char* kConfig = R"(
[permissions]
allow_interact = ["Reaper"]
)";

const std::string kDrive = std::string(VANTREL_SOURCE_DIR) + "/viewer/test/e2e/drive.mjs";
constexpr int kActionTimeoutMs = 60000;

std::string ip_of(const std::string& address) { return address.substr(0, address.rfind(':')); }

// The last candidate pair the host's log reports as selected.
struct HostPair {
  std::string local_type, local_address, remote_type, remote_address;
};
std::optional<HostPair> last_host_pair(const std::string& log) {
  static const std::regex kLine(
      R"(Selected ICE candidate pair: local (\S+) \S+ (\S+) <-> remote (\S+) \S+ (\S+))");
  std::optional<HostPair> pair;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator(); ++it) {
    pair = HostPair{(*it)[1], ip_of((*it)[2]), (*it)[3], ip_of((*it)[4])};
  }
  return pair;
}

// A browser hides the address of a remote peer-reflexive candidate.
std::string describe(const json& end) {
  std::string address = end.contains("address") && end["address"].is_string() ? end["address"].get<std::string>() : "";
  if (address.empty()) address = "(hidden)";
  return end.value("type", "?") + " " + end.value("protocol", "?") + " " + address + ":" +
         std::to_string(end.value("port", 0));
}

// The browser viewer run by drive.mjs inside a namespace.
class Viewer {
 public:
  Viewer(const Site& site, const std::string& url, const std::string& session, const json& actions) {
    auto argv = NetworkLab::in(site.ns, {"node", kDrive, "--url", url, "--session", session, "--actions",
                                         actions.dump(), "--timeout-ms", std::to_string(kActionTimeoutMs)});
    process_ = std::make_unique<vantrel_test::Process>(argv);
  }
  ~Viewer() { process_->stop(5s); }

  bool wait_for_mark(const std::string& name, std::chrono::milliseconds timeout) {
    return process_->wait_for_output("MARK " + name + "\n", timeout, /*from_stderr=*/true);
  }
  // drive.mjs's result, once it has ended.
  json result(std::chrono::milliseconds timeout = 240s) {
    if (!process_->wait(timeout)) return {{"ok", false}, {"error", "drive.mjs did not finish"}};
    auto parsed = json::parse(process_->stdout_text(), nullptr, false);
    if (parsed.is_discarded()) {
      return {{"ok", false}, {"error", "no result: " + process_->stdout_text() + process_->stderr_text()}};
    }
    return parsed;
  }
  // The "pair" of the nth ice_pair action.
  static json pair(const json& result, std::size_t nth = 0) {
    for (const auto& r : result.value("results", json::array())) {
      if (r.value("action", "") == "ice_pair" && nth-- == 0) return r["pair"];
    }
    return nullptr;
  }

 private:
  std::unique_ptr<vantrel_test::Process> process_;
};

class NatTopologies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = NetworkLab::unavailable_reason()) GTEST_SKIP() << *reason;
    lab_ = std::make_unique<NetworkLab>();
  }

  // The signaling server (with a TURN relay handed to viewers when `relay` is set) on the public
  // side, and the host, with its desktop and a tone playing, in `host_site`.
  void start(const Site& host_site, bool relay = false) {
    vantrel_test::SignalingServerOptions server;
    server.bind = NetworkLab::kPublicAddress;
    server.command_prefix = NetworkLab::in(lab_->public_ns(), {});
    std::string config = kConfig;
    const std::string secret = "turn-secret-" + std::to_string(::getpid());
    if (relay) {
      vantrel_test::TurnServerOptions turn;
      turn.address = NetworkLab::kPublicAddress;
      turn.secret = secret;
      turn.command_prefix = NetworkLab::in(lab_->public_ns(), {});
      turn_ = std::make_unique<vantrel_test::TurnServer>(turn);
      server.args = {"--turn-url", turn_->url()};
      server.env = {{"VANTREL_TURN_SECRET", secret}};
    }
    server_ = std::make_unique<vantrel_test::SignalingServer>(server);
    if (relay) config = host_turn_settings(secret) + config;  // top-level keys before the table

    // A window that keeps changing, so that frames keep coming (a still one is sent once).
    auto window = vantrel_test::app_window("Mix", "Reaper", 1, 40, 40);
    window.animate_fps = 10;
    window_ = desktop_.open_window(window);
    tone_ = pulse_.play_tone(1000);
    auto env = desktop_.environment();
    env["PULSE_SERVER"] = pulse_.address();
    vantrel_test::HostAgentOptions host{server_->ws_url(), config, env};
    host.command_prefix = NetworkLab::in(host_site.ns, {});
    host_ = std::make_unique<vantrel_test::HostAgent>(host);
  }

  // The host's TURN settings: short-lived credentials made from the relay's shared secret, as an
  // operator makes them for a host (the signaling server hands them only to members of a
  // session, which the host is not before it starts).
  std::string host_turn_settings(const std::string& secret) {
    const auto made = vantrel_test::run(
        {"/usr/bin/python3", "-c",
         "import base64, hashlib, hmac, sys, time\n"
         "user = '%d:nat-test-host' % (time.time() + 3600)\n"
         "print(user)\n"
         "print(base64.b64encode(hmac.new(sys.argv[1].encode(), user.encode(), hashlib.sha1).digest()).decode())",
         secret});
    const auto newline = made.out.find('\n');
    if (made.status != 0 || newline == std::string::npos) {
      ADD_FAILURE() << "no TURN credentials: " << made.out << made.err;
      return {};
    }
    const std::string username = made.out.substr(0, newline);
    const std::string credential = made.out.substr(newline + 1, made.out.find('\n', newline + 1) - newline - 1);
    return "turn_url = " + json(turn_->url()).dump() + "\nturn_username = " + json(username).dump() +
           "\nturn_credential = " + json(credential).dump() + "\n";
  }

  std::unique_ptr<Viewer> viewer(const Site& site, const json& actions) {
    return std::make_unique<Viewer>(site, server_->http_url(), host_->session_id(), actions);
  }

  // Frames of the input window reach the viewer (and audio, when asked); the pairs both ends
  // selected are printed and returned.
  std::pair<HostPair, json> connect(const Site& viewer_site, bool audio = false) {
    json actions = json::array({{{"action", "join"}},
                                {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 3}},
                                {{"action", "ice_pair"}}});
    if (audio) actions.push_back({{"action", "start_audio"}, {"frequency", 1000}, {"duration_ms", 2000}});
    auto run = viewer(viewer_site, actions);
    const json result = run->result();
    EXPECT_TRUE(result.value("ok", false)) << result.dump() << "\n" << host_->log();
    if (audio && result.value("ok", false)) {
      EXPECT_TRUE(result["results"][3]["energy"].get<bool>()) << result["results"][3].dump();
    }
    return report(result);
  }

  std::pair<HostPair, json> report(const json& result, std::size_t nth = 0) {
    const auto host_pair = last_host_pair(host_->log());
    const json viewer_pair = Viewer::pair(result, nth);
    EXPECT_TRUE(host_pair) << "the host logged no selected pair:\n" << host_->log();
    EXPECT_TRUE(viewer_pair.is_object()) << result.dump();
    if (!host_pair || !viewer_pair.is_object()) return {};
    std::cout << "[ pair     ] host:   local " << host_pair->local_type << " " << host_pair->local_address
              << " <-> remote " << host_pair->remote_type << " " << host_pair->remote_address << "\n"
              << "[ pair     ] viewer: local " << describe(viewer_pair["local"]) << " <-> remote "
              << describe(viewer_pair["remote"]) << std::endl;
    return {*host_pair, viewer_pair};
  }

  // No candidate of the host reached the client ahead of the offer it belongs to.
  void expect_offer_before_candidates() {
    const std::string log = host_->log();
    const auto offer = log.find("Sent SDP offer to ");
    const auto candidate = log.find("Sent ICE candidate to ");
    ASSERT_NE(offer, std::string::npos) << log;
    ASSERT_NE(candidate, std::string::npos) << "the host relayed none of its candidates\n" << log;
    EXPECT_LT(offer, candidate);
  }

  std::unique_ptr<NetworkLab> lab_;
  vantrel_test::X11Desktop desktop_;
  vantrel_test::PulseServer pulse_;
  std::unique_ptr<vantrel_test::TurnServer> turn_;
  std::unique_ptr<vantrel_test::SignalingServer> server_;
  std::unique_ptr<vantrel_test::TestWindow> window_;
  std::unique_ptr<vantrel_test::PulseTone> tone_;
  std::unique_ptr<vantrel_test::HostAgent> host_;
};

TEST_F(NatTopologies, OneFlatNetworkConnectsHostToHost) {
  const Site host = lab_->add_site("host", Nat::None);
  const Site client = lab_->add_site("viewer", Nat::None);
  start(host);
  auto [host_pair, viewer_pair] = connect(client, /*audio=*/true);
  EXPECT_EQ(host_pair.local_type, "host");
  EXPECT_EQ(host_pair.local_address, host.address);
  // The host may know the viewer's address from its checks (prflx) before its candidate comes.
  EXPECT_EQ(viewer_pair["local"]["type"], "host");
  EXPECT_EQ(viewer_pair["local"]["address"], client.address);
  EXPECT_EQ(viewer_pair["remote"]["type"], "host");
  EXPECT_EQ(viewer_pair["remote"]["address"], host.address);
  expect_offer_before_candidates();
}

// The viewer reaches the host only through the host's NAT mapping: the host's checks towards
// the viewer open it, and the viewer learns it as a peer-reflexive candidate.
TEST_F(NatTopologies, HostBehindNatReachesAPublicViewer) {
  const Site host = lab_->add_site("host", Nat::PortPreserving);
  const Site client = lab_->add_site("viewer", Nat::None);
  start(host);
  auto [host_pair, viewer_pair] = connect(client);
  EXPECT_EQ(host_pair.local_type, "prflx");  // its NAT mapping, learned from the viewer's answers
  EXPECT_EQ(host_pair.local_address, host.public_address);
  EXPECT_EQ(viewer_pair["local"]["address"], client.address);
  EXPECT_EQ(viewer_pair["remote"]["type"], "prflx");
}

// The viewer behind a NAT can only be reached once it has sent to the host: it needs the host's
// own candidates, relayed through the signaling server.
TEST_F(NatTopologies, ViewerBehindNatReachesAPublicHostThroughItsCandidates) {
  const Site host = lab_->add_site("host", Nat::None);
  const Site client = lab_->add_site("viewer", Nat::PortPreserving);
  start(host);
  auto [host_pair, viewer_pair] = connect(client);
  EXPECT_EQ(host_pair.local_address, host.address);
  EXPECT_EQ(host_pair.remote_type, "prflx");
  // The host's relayed candidate is the one the viewer uses, from its NAT mapping.
  EXPECT_EQ(viewer_pair["remote"]["type"], "host");
  EXPECT_EQ(viewer_pair["remote"]["address"], host.address);
  EXPECT_EQ(viewer_pair["local"]["type"], "prflx");
  EXPECT_EQ(viewer_pair["local"]["address"], client.public_address);
  expect_offer_before_candidates();
}

// Two symmetric NATs: no direct path exists, the session goes through the TURN relay with the
// credentials the signaling server handed out, and frames and audio arrive.
TEST_F(NatTopologies, BothBehindSymmetricNatsConnectThroughTheRelay) {
  const Site host = lab_->add_site("host", Nat::Symmetric);
  const Site client = lab_->add_site("viewer", Nat::Symmetric);
  start(host, /*relay=*/true);
  EXPECT_TRUE(host_->wait_for_log("TURN server configured for NAT traversal"));
  auto [host_pair, viewer_pair] = connect(client, /*audio=*/true);
  const bool host_relayed = host_pair.local_type == "relay" || host_pair.remote_type == "relay";
  const bool viewer_relayed = viewer_pair["local"]["type"] == "relay" || viewer_pair["remote"]["type"] == "relay";
  EXPECT_TRUE(host_relayed) << host_->log();
  EXPECT_TRUE(viewer_relayed);
  if (host_pair.local_type == "relay") {
    EXPECT_EQ(host_pair.local_address, NetworkLab::kPublicAddress);
  }
  if (viewer_pair["local"]["type"] == "relay") {
    EXPECT_EQ(viewer_pair["local"]["address"], NetworkLab::kPublicAddress);
  }
  // The relay saw authenticated allocations; the long-term secret is nowhere in the logs.
  EXPECT_NE(turn_->log().find("ALLOCATE processed, success"), std::string::npos) << turn_->log();
  EXPECT_EQ(host_->log().find("turn-secret-"), std::string::npos);
  EXPECT_EQ(server_->output().find("turn-secret-"), std::string::npos);
}

// The viewer's uplink is cut for 10 s or more mid-session: ICE leaves the connected state, the
// host's recovery sweep sends an ICE-restart offer, and the stream comes back in the restarted ICE
// session (the old path may come back for a moment first) without a new join.
TEST_F(NatTopologies, PathBrokenForTenSecondsRecoversByIceRestart) {
  const Site host = lab_->add_site("host", Nat::None);
  const Site client = lab_->add_site("viewer", Nat::PortPreserving);
  start(host);
  auto run = viewer(client, json::array({
                                {{"action", "join"}},
                                {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 3}},
                                {{"action", "ice_pair"}},
                                {{"action", "mark"}, {"name", "connected"}},
                                {{"action", "wait_ice"}, {"states", {"disconnected", "failed"}}},
                                {{"action", "wait_ice"},
                                 {"states", {"connected", "completed"}},
                                 {"restarted", true},
                                 {"timeout_ms", 120000}},
                                {{"action", "wait_view"}, {"window", "input"}, {"new_frames", 5}},
                                {{"action", "ice_pair"}},
                            }));
  ASSERT_TRUE(run->wait_for_mark("connected", 120s)) << run->result().dump();
  const auto first = last_host_pair(host_->log());
  lab_->set_uplink(client, false);
  std::this_thread::sleep_for(10s);
  // The host notices the loss after about 5 s of silence and sweeps every 5 s, so a sweep may
  // fall just after the path is back: the outage lasts until the host has started its recovery.
  EXPECT_TRUE(host_->wait_for_log("Sent ICE restart offer to ", 20s)) << host_->log();
  lab_->set_uplink(client, true);
  const json result = run->result();
  ASSERT_TRUE(result.value("ok", false)) << result.dump() << "\n" << host_->log();
  std::cout << "[ before   ] host: " << (first ? first->local_type + " " + first->local_address + " <-> " +
                                                       first->remote_type + " " + first->remote_address
                                                 : std::string("none"))
            << "\n";
  report(result, 1);

  const std::string log = host_->log();
  EXPECT_NE(log.find("needs recovery, initiating ICE restart"), std::string::npos) << log;
  const auto restart = log.find("Sent ICE restart offer to ");
  ASSERT_NE(restart, std::string::npos) << log;
  // The stream runs on a pair of the restarted ICE session.
  EXPECT_GT(log.rfind("Selected ICE candidate pair"), restart) << log;
  EXPECT_EQ(host_->count_in_log("Remote client connected"), 1u) << "the viewer joined again";
}

}  // namespace
