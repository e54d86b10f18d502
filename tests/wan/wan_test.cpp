// The stream through a link of limited bandwidth, and the animated window it is measured with.
//
// ShapedLinkStream: two network namespaces joined by a veth pair shaped with HTB to 8 Mbit/s each
// way with a 100-packet queue (ShapedLink); the real vantrel-signaling and vantrel-host on one
// side, streaming a 1280x800 window whose whole content moves 30 times a second and a 1 kHz tone;
// the aiortc client tests/peers/remote_client.py on the other, measuring what arrives
// (stream_metrics.py). The margins are generous: the figures to reach live in the wan benchmark.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_agent.hpp"
#include "json_line_peer.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "shaped_link.hpp"
#include "signaling_server.hpp"
#include "x11_desktop.hpp"

#ifdef VANTREL_WAN_STREAM_TEST
#define STREAM_TEST_NAME(name) name
#else
#define STREAM_TEST_NAME(name) DISABLED_##name
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::ShapedLink;

std::uint64_t wall_clock_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

vantrel_test::TestWindowOptions animated_window() {
  auto options = vantrel_test::app_window("Mix", "Reaper", 7, 0, 0, 1280, 800);
  options.animate_fps = 30;
  options.clock = true;
  return options;
}

// Two screenshots of the animated window, 200 ms apart, each compressed as JPEG at quality 30
// (4:2:0, harsher than the host's 4:4:4): the clock strip reads back as the time of painting, and
// the picture has changed nearly everywhere between the two.
TEST(AnimatedTestWindow, EveryFrameMovesAndCarriesItsPaintingTime) {
  vantrel_test::X11Desktop desktop(vantrel_test::X11Desktop::Options{.screen = "1280x800x24", .window_manager = false});
  auto window = desktop.open_window(animated_window());
  vantrel_test::TempDir dir;
  const std::uint64_t before = wall_clock_ms();
  for (const char* name : {"a.png", "b.png"}) {
    const auto grabbed = vantrel_test::run({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "1280x800",
                                            "-i", desktop.display() + "+0,0", "-frames:v", "1", (dir / name).string()});
    ASSERT_EQ(grabbed.status, 0) << grabbed.err;
    std::this_thread::sleep_for(200ms);
  }
  const auto checked = vantrel_test::run(
      {"/usr/bin/python3", "-c", R"(
import io, json, sys
import numpy
from PIL import Image
sys.path.insert(0, sys.argv[1])
from clock_strip import read_clock_from_jpeg
images, clocks = [], []
for path in sys.argv[2:]:
    image = Image.open(path).convert('RGB')
    jpeg = io.BytesIO()
    image.save(jpeg, 'JPEG', quality=30)
    clocks.append(read_clock_from_jpeg(jpeg.getvalue()))
    images.append(numpy.asarray(image, dtype=numpy.int16)[16:800, :1280])
moved = numpy.abs(images[0] - images[1]).sum(axis=2).reshape(98, 8, 160, 8).sum(axis=(1, 3)) > 0
print(json.dumps({'clocks': clocks, 'moved': float(moved.mean())}))
)",
       std::string(VANTREL_SOURCE_DIR) + "/tests/peers", (dir / "a.png").string(), (dir / "b.png").string()});
  ASSERT_EQ(checked.status, 0) << checked.err;
  const json result = json::parse(checked.out);
  const std::uint64_t after = wall_clock_ms();
  ASSERT_TRUE(result["clocks"][0].is_number() && result["clocks"][1].is_number()) << result.dump();
  const auto first = result["clocks"][0].get<std::uint64_t>(), second = result["clocks"][1].get<std::uint64_t>();
  // A frame is painted at most 1/30 s before the window was opened and grabbed.
  EXPECT_GE(first, before - 100);
  EXPECT_LE(second, after);
  EXPECT_GE(second, first + 150);
  EXPECT_GT(result["moved"].get<double>(), 0.95) << "share of 8x8 blocks that changed between the frames";
}

class ShapedLinkStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = ShapedLink::unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

// At 8 Mbit/s, a typical home upload, the moving window and the audio still arrive in time: frames
// within a second of their capture, only whole frames, and every audio block.
TEST_F(ShapedLinkStream, STREAM_TEST_NAME(EightMegabitsKeepDelayBoundedAndAudioWhole)) {
  ShapedLink link({.megabits_per_second = 8, .queue_packets = 100});
  vantrel_test::X11Desktop desktop;
  vantrel_test::PulseServer pulse;
  auto tone = pulse.play_tone(1000);
  auto window = desktop.open_window(animated_window());

  vantrel_test::SignalingServerOptions server_options;
  server_options.bind = ShapedLink::kHostAddress;
  server_options.command_prefix = link.in_host({});
  vantrel_test::SignalingServer server(server_options);
  auto env = desktop.environment();
  env["PULSE_SERVER"] = pulse.address();
  vantrel_test::HostAgentOptions host_options{server.ws_url(), "[permissions]\nallow_interact = [\"Reaper\"]\n", env};
  host_options.args = {};
  host_options.command_prefix = link.in_host({});
  vantrel_test::HostAgent host(host_options);

  vantrel_test::TempDir frames;
  vantrel_test::JsonLinePeer client("remote_client.py", {frames.path().string(), "--address", ShapedLink::kClientAddress},
                                    {}, link.in_client({}));
  client.request({{"cmd", "join"}, {"url", server.ws_url()}, {"session_id", host.session_id()}, {"password", nullptr}},
                 40s);
  client.request({{"cmd", "wait_open"}, {"timeout", 30}}, 40s);
  // The audio capture's first block takes about 2 s; the first second of the stream may be rough.
  std::this_thread::sleep_for(3s);
  client.request({{"cmd", "metrics"}, {"reset", true}});
  std::this_thread::sleep_for(12s);
  const json m = client.request({{"cmd", "metrics"}});
  const auto queue = link.host_queue();
  std::cout << "[ measured ] link towards the client: " << queue.sent_packets << " packets sent, "
            << queue.dropped_packets << " dropped; the client: " << m.dump() << std::endl;

  const std::string window_key = std::to_string(window->id());
  ASSERT_TRUE(m["windows"].contains(window_key)) << "no frame of the window arrived";
  const json& frames_of_window = m["windows"][window_key];
  EXPECT_GE(frames_of_window["fps"].get<double>(), 3);
  EXPECT_LT(frames_of_window["delay_ms"]["p95"].get<double>(), 1000);
  EXPECT_EQ(frames_of_window["incomplete"], 0) << "frames were cut off half-way";

  const json& audio = m["audio"];
  EXPECT_GE(audio["blocks_per_second"].get<double>(), 45);
  EXPECT_EQ(audio["position_gaps"], 0);
  EXPECT_EQ(audio["partial_blocks"], 0);
}

}  // namespace
