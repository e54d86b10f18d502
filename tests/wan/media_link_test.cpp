// Media mode (a video track per window and the audio as Opus) across a link with a real round trip
// and loss: the emulated link (emulated_link.hpp) at 8 Mbit/s with 20 ms one way and 1 % of the
// packets lost in each direction; the real vantrel-signaling and vantrel-host on one side with a
// moving 800x480 window stamped with the wall clock and a 1 kHz tone, the aiortc client
// tests/peers/remote_client.py on the other, decoding both tracks. The margins are generous: the
// figures to reach live in the wan benchmark.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "emulated_link.hpp"
#include "host_agent.hpp"
#include "json_line_peer.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "signaling_server.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::EmulatedLink;
using vantrel_test::EmulatedLinkOptions;

class MediaOverLossyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = EmulatedLink::unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

// The audio is whole from its first second on (a lost packet costs at most its own 20 ms, never a
// stall), and the pictures keep coming with a bounded delay from painting to decoding.
TEST_F(MediaOverLossyLink, AudioWholeFromTheFirstSecondAndPictureDelayBounded) {
  EmulatedLink link(EmulatedLinkOptions::symmetric({.megabits_per_second = 8, .delay = 20ms, .loss_percent = 1}));
  vantrel_test::X11Desktop desktop;
  vantrel_test::PulseServer pulse;
  auto tone = pulse.play_tone(1000);
  auto options = vantrel_test::app_window("Mix", "Reaper", 7, 0, 0, 800, 480);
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

  vantrel_test::TempDir frames;
  vantrel_test::JsonLinePeer client(
      "remote_client.py", {frames.path().string(), "--address", EmulatedLink::kClientAddress, "--no-pictures"}, {},
      link.in_client({}));
  client.request({{"cmd", "join"}, {"url", server.ws_url()}, {"session_id", host.session_id()}, {"password", nullptr}},
                 40s);
  client.request({{"cmd", "wait_open"}, {"timeout", 30}}, 40s);
  client.request({{"cmd", "relay"}, {"payload", {{"type", "media_request"}, {"version", 1}, {"mode", "media"}}}});

  // Both tracks decode; the audio capture's first block takes about 2 s.
  json state;
  const bool flowing = vantrel_test::eventually([&] {
    state = client.request({{"cmd", "track_metrics"}});
    int flowing_tracks = 0;
    for (const auto& [mid, figures] : state["tracks"].items()) flowing_tracks += figures["frames"].get<int>() > 0;
    return flowing_tracks == 2;
  }, 30s);
  ASSERT_TRUE(flowing) << state.dump();
  std::this_thread::sleep_for(2s);
  client.request({{"cmd", "track_metrics"}, {"reset", true}});  // the picture's first seconds may be rough
  std::this_thread::sleep_for(10s);
  const json m = client.request({{"cmd", "track_metrics"}});
  const auto stats = link.stats();
  std::cout << "[ measured ] link towards the client: " << stats.to_client.delivered_packets << " delivered, "
            << stats.to_client.lost_packets << " lost, " << stats.to_client.queue_dropped_packets
            << " dropped by the queue; the client: " << m.dump() << std::endl;

  json video, audio;
  for (const auto& [mid, kind] : m["kinds"].items()) (kind == "video" ? video : audio) = m["tracks"][mid];
  ASSERT_TRUE(video.is_object() && audio.is_object()) << m.dump();

  // Audio: 50 frames of 20 ms a second. Each second from the track's first one on carries nearly
  // all of them (the client's own clock jitter moves a frame between neighbouring seconds), and
  // what went missing is about what the link lost.
  const json per_second = audio["per_second"];
  ASSERT_GE(per_second.size(), 10u) << audio;
  for (std::size_t second = 0; second + 1 < per_second.size(); ++second) {
    EXPECT_GE(per_second[second].get<int>(), 45) << "second " << second << " of the audio: " << per_second;
  }
  const double missing = audio["missing"].get<double>() / std::max(1.0, audio["frames"].get<double>());
  EXPECT_LE(missing, 0.03) << audio;

  // Pictures: a steady flow, each decoded within a second of its painting.
  EXPECT_GE(video["fps"].get<double>(), 10) << video;
  ASSERT_TRUE(video.contains("delay_ms") && video["delay_ms"]["p95"].is_number()) << video;
  EXPECT_LT(video["delay_ms"]["p95"].get<double>(), 1000) << video;
}

}  // namespace
