// The host publishing through a real Janus: a private X desktop with test windows, PulseAudio
// playing a tone, the real vantrel-signaling and vantrel-host, and Python subscribers that use
// Janus' own API with the room's pin (tests/peers/janus_subscriber.py).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "host_agent.hpp"
#include "janus_server.hpp"
#include "json_line_peer.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "signaling_server.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::eventually;

const char* kConfig = R"(
[permissions]
allow_interact = ["Reaper"]
allow_observe = ["ObservedApp"]
)";

class FanOut : public ::testing::Test {
 protected:
  void SetUp() override {
    observed_ = desktop_.open_window(vantrel_test::app_window("Meters", "ObservedApp", 2, 600, 40));
    input_ = desktop_.open_window(vantrel_test::app_window("Mix", "Reaper", 1, 40, 40));
    tone_ = pulse_.play_tone(1000);
    auto env = desktop_.environment();
    env["PULSE_SERVER"] = pulse_.address();
    env["VANTREL_SFU_ADMIN_KEY_FILE"] = janus_.admin_key_file();
    env["VANTREL_SFU_ROOM_FILE"] = room_file_.string();
    env["VANTREL_VIDEO_CODEC"] = "vp8";  // what aiortc decodes
    host_ = std::make_unique<vantrel_test::HostAgent>(vantrel_test::HostAgentOptions{
        server_.ws_url(), kConfig, env, {"-v"}, {"--sfu-url", janus_.ws_url()}});
  }

  // The room's subscription details, once the host has published.
  json room() {
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(room_file_); }, 60s)) << host_->log();
    EXPECT_TRUE(host_->wait_for_log("Published 1 window(s) to the SFU", 60s)) << host_->log();
    return json::parse(vantrel_test::read_file(room_file_));
  }

  json subscribe(vantrel_test::JsonLinePeer& subscriber, const json& access) {
    return subscriber.request({{"cmd", "subscribe"}, {"url", janus_.ws_url()}, {"room", access["room"]},
                               {"pin", access["pin"]}, {"feed", access["feed"]}});
  }

  // Every video stream has decoded `frames` pictures of the window's size, and the audio is stereo.
  static bool decodes(vantrel_test::JsonLinePeer& subscriber, std::size_t videos, int frames = 10) {
    return eventually([&] {
      const json stats = subscriber.request({{"cmd", "stats"}});
      if (stats["video"].size() != videos || stats["audio"].size() != 1) return false;
      for (const auto& [mid, video] : stats["video"].items()) {
        if (video["frames"].get<int>() < frames || video["width"] != 320 || video["height"] != 240) return false;
      }
      const auto& audio = stats["audio"].begin().value();
      return audio["frames"].get<int>() >= 50 && audio["channels"] == 2 && audio["sample_rate"] == 48000;
    }, 60s);
  }

  vantrel_test::X11Desktop desktop_;
  vantrel_test::PulseServer pulse_;
  vantrel_test::SignalingServer server_;
  vantrel_test::JanusServer janus_;
  vantrel_test::TempDir dir_;
  std::filesystem::path room_file_ = dir_ / "sfu-room.json";
  std::unique_ptr<vantrel_test::TestWindow> observed_, input_;
  std::unique_ptr<vantrel_test::PulseTone> tone_;
  std::unique_ptr<vantrel_test::HostAgent> host_;
};

// Disabled in the suite for now: in about half of the runs beside other tests neither subscriber
// receives any media from Janus (its publishing side is fine); run it with
// --gtest_also_run_disabled_tests.
TEST_F(FanOut, DISABLED_SubscribersDecodeEverySelectedWindowAndTheAudioButCannotPublish) {
  const json access = room();
  EXPECT_EQ(std::filesystem::status(room_file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(host_->log().find(access["pin"].get<std::string>()), std::string::npos) << "the pin was logged";

  vantrel_test::JsonLinePeer first("janus_subscriber.py");
  vantrel_test::JsonLinePeer second("janus_subscriber.py");
  const json streams = subscribe(first, access)["streams"];
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  subscribe(second, access);
  EXPECT_TRUE(decodes(first, 1)) << first.request({{"cmd", "stats"}}).dump();
  EXPECT_TRUE(decodes(second, 1)) << second.request({{"cmd", "stats"}}).dump();

  // The pin is needed, and with it one still cannot publish: the room takes only the host.
  json wrong = access;
  wrong["pin"] = "not-the-pin";
  EXPECT_FALSE(first.try_request({{"cmd", "subscribe"}, {"url", janus_.ws_url()}, {"room", wrong["room"]},
                                  {"pin", wrong["pin"]}, {"feed", wrong["feed"]}})["ok"].get<bool>());
  const json attempt = second.request(
      {{"cmd", "try_publish"}, {"url", janus_.ws_url()}, {"room", access["room"]}, {"pin", access["pin"]}});
  EXPECT_FALSE(attempt["published"].get<bool>()) << attempt.dump();

  // A window selected later is published too; a new subscription gets both windows.
  auto client = std::make_unique<vantrel_test::JsonLinePeer>(
      "remote_client.py", std::vector<std::string>{dir_.path().string()});
  client->request({{"cmd", "join"}, {"url", server_.ws_url()}, {"session_id", host_->session_id()},
                   {"password", nullptr}});
  client->request({{"cmd", "relay"}, {"payload", {{"type", "select_window"}, {"window_id", observed_->id()}}}});
  ASSERT_TRUE(host_->wait_for_log("Republished 2 window(s) to the SFU", 60s)) << host_->log();
  EXPECT_EQ(subscribe(first, access)["streams"].size(), 3u);
  EXPECT_TRUE(decodes(first, 2)) << first.request({{"cmd", "stats"}}).dump();

  // The room goes with the session.
  host_->process().signal(SIGINT);
  ASSERT_TRUE(host_->process().wait(30s));
  EXPECT_NE(host_->log().find("Destroyed SFU room"), std::string::npos) << host_->log();
  EXPECT_FALSE(std::filesystem::exists(room_file_));
  EXPECT_FALSE(second.try_request({{"cmd", "subscribe"}, {"url", janus_.ws_url()}, {"room", access["room"]},
                                   {"pin", access["pin"]}, {"feed", access["feed"]}})["ok"].get<bool>());
}

}  // namespace
