// Media mode (a video track per window and the audio as Opus) across a link with a real round trip
// and loss: the emulated link (emulated_link.hpp) at 8 Mbit/s with 20 ms one way and 1 % of the
// packets lost in each direction; the real vantrel-signaling and vantrel-host on one side with a
// moving 1280x800 window stamped with the wall clock and a 1 kHz tone, the browser viewer in
// headless Chromium (viewer/test/e2e/drive.mjs) on the other. The margins are generous: the
// figures to reach live in the wan benchmark.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "emulated_link.hpp"
#include "host_agent.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "signaling_server.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::EmulatedLink;
using vantrel_test::EmulatedLinkOptions;

const std::string kDrive = std::string(VANTREL_SOURCE_DIR) + "/viewer/test/e2e/drive.mjs";

class MediaOverLossyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = EmulatedLink::unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

// From the first picture on, the sound is whole (a packet lost on its own costs nothing audible:
// the audio goes in RED), and the pictures keep coming with a bounded delay from painting to
// showing.
TEST_F(MediaOverLossyLink, AudioWholeFromTheStartAndPictureDelayBounded) {
  EmulatedLink link(EmulatedLinkOptions::symmetric({.megabits_per_second = 8, .delay = 20ms, .loss_percent = 1}));
  vantrel_test::X11Desktop desktop;
  vantrel_test::PulseServer pulse;
  auto tone = pulse.play_tone(1000);
  auto options = vantrel_test::app_window("Mix", "Reaper", 7, 0, 0, 1280, 800);
  options.animate_fps = 30;
  options.clock = true;
  auto window = desktop.open_window(options);

  vantrel_test::SignalingServerOptions server_options;
  server_options.bind = EmulatedLink::kHostAddress;
  server_options.command_prefix = link.in_host({});
  vantrel_test::SignalingServer server(server_options);
  auto env = desktop.environment();
  env["PULSE_SERVER"] = pulse.address();
  vantrel_test::HostAgentOptions host_options{server.ws_url(), "[permissions]\nallow_interact = [\"Reaper\"]\n", env};
  host_options.command_prefix = link.in_host({});
  vantrel_test::HostAgent host(host_options);

  // Measured from the first picture on: the audio's first seconds count.
  const json actions = {
      {{"action", "join"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}, {"source", "video"}},
      {{"action", "start_audio"}, {"frequency", 1000}, {"duration_ms", 500}},
      {{"action", "measure"}, {"ms", 10000}, {"window", "input"}, {"glass", true}, {"media", true}},
  };
  vantrel_test::Process viewer(link.in_client({"node", kDrive, "--url", server.http_url() + "?mode=media", "--session",
                                               host.session_id(), "--actions", actions.dump(), "--timeout-ms",
                                               "90000"}));
  ASSERT_TRUE(viewer.wait(180s)) << viewer.stderr_text();
  const json result = json::parse(viewer.stdout_text(), nullptr, false);
  ASSERT_TRUE(result.is_object() && result.value("ok", false)) << viewer.stdout_text() << viewer.stderr_text();
  const json measured = result["results"][3];
  const auto stats = link.stats();
  std::cout << "[ measured ] link towards the client: " << stats.to_client.delivered_packets << " delivered, "
            << stats.to_client.lost_packets << " lost; the viewer: " << measured.dump() << std::endl;

  const json& media = measured["media"];
  ASSERT_TRUE(media.is_object()) << measured;
  ASSERT_TRUE(media["audio_concealed_percent"].is_number()) << media;
  EXPECT_LT(media["audio_concealed_percent"].get<double>(), 1.0) << media;
  // Pictures keep coming: the browser decodes at least 10 a second (how many of them the view
  // presents on a busy machine is the viewer's part).
  ASSERT_TRUE(media["video"].is_object() && media["video"]["fps"].is_number()) << media;
  EXPECT_GE(media["video"]["fps"].get<double>(), 10) << media;
  ASSERT_TRUE(measured["glass"]["glass_ms"]["p95"].is_number()) << measured;
  EXPECT_LT(measured["glass"]["glass_ms"]["p95"].get<double>(), 1000) << measured;
}

}  // namespace
