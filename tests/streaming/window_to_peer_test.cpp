// The whole streaming path through real parts: a window on a private X desktop, the real capture
// loop and frame distributor, and an independent WebRTC peer (aiortc) that reassembles the chunks.
#include <gtest/gtest.h>

#include <thread>
#include <turbojpeg.h>

#include "aiortc_peer.hpp"
#include "network/peer/peer_connection.hpp"
#include "platform/x11/x11_backend.hpp"
#include "process.hpp"
#include "streaming/streaming_manager.hpp"
#include "test_pattern.h"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace vantrel_host;
using namespace std::chrono_literals;
using vantrel_test::eventually;

// Runs a task to its end on the runtime and returns its value: the task is wrapped in one that
// yields std::optional<T>, and the optional that block_on gives back is dereferenced.
template <class T>
T run(vantrel::async::Runtime& runtime, vantrel::async::awaitable<T> task) {
  auto wrapped = [](vantrel::async::awaitable<T> t) -> vantrel::async::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return *runtime.block_on(wrapped(std::move(task)));
}

// The void form has no value to unwrap, so block_on's result is dropped.
void run(vantrel::async::Runtime& runtime, vantrel::async::awaitable<void> task) {
  runtime.block_on(std::move(task));
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// Reads the header for the size, then decodes into tightly packed RGB (pitch 0 means width times 3
// bytes). If the header cannot be read, width and height stay 0 and rgb stays empty. If only the
// decode fails, rgb is cleared, and the test's emptiness check catches it.
Decoded decode_jpeg(const std::string& bytes) {
  Decoded out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(handle, data, bytes.size(), &out.width, &out.height, &subsampling, &colorspace) == 0) {
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    if (tjDecompress2(handle, data, bytes.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0) {
      out.rgb.clear();
    }
  }
  tjDestroy(handle);
  return out;
}

TEST(WindowToPeer, ChunksReassembleIntoAJpegOfTheWindow) {
  vantrel::log::ScopedCapture log("vantrel_host=debug");
  vantrel_test::X11Desktop desktop;
  vantrel_test::TestWindowOptions options;
  options.title = "Mixer";
  options.x = 40;
  options.y = 30;
  options.seed = 4;
  auto window = desktop.open_window(options);
  vantrel_test::TempDir frames_dir;
  vantrel_test::AiortcPeer peer;
  // The peer writes each frame it reassembles into frames_dir; the window-<id>.jpg read further
  // down depends on this request.
  peer.request({{"cmd", "watch_frames"}, {"dir", frames_dir.path().string()}});

  vantrel::async::Runtime runtime(2);
  streaming::StreamingConfig config;
  config.window_ids = {window->id()};
  config.ice_config = {{vantrel_shared::ice::IceServer::stun("stun:127.0.0.1:9")}};
  config.enable_audio = false;
  // fps=15 must match the log line checked at the end, and quality 90 is what the pixel error
  // bounds below allow for.
  config.target_fps = 15;
  config.jpeg_quality = 90;
  auto manager = streaming::StreamingManager::create(
      config, streaming::StreamingDependencies{runtime.executor(), network::PeerConnectionFactory::create().value(),
                                               std::make_shared<platform::x11::X11WindowSource>(desktop.display()),
                                               {}, std::make_shared<vantrel::async::RealClock>()});

  const auto client = vantrel_shared::types::Uuid::random();
  ASSERT_TRUE(run(runtime, manager->add_peer(client)));
  auto offer = run(runtime, manager->create_offer(client));
  ASSERT_TRUE(offer) << offer.error().message();
  auto connection = run(runtime, manager->peer(client));
  ASSERT_TRUE(connection);

  // The host's candidates, as the session would relay them.
  std::vector<std::string> candidates;
  auto collect = [&] {
    while (connection->events().try_receive([&](vantrel::async::error_code, network::PeerEvent event) {
      if (auto* c = std::get_if<network::peer_event::IceCandidate>(&event)) candidates.push_back(c->json);
    })) {
    }
    for (const auto& c : candidates) {
      if (c.find(" 127.0.0.1 ") != std::string::npos && c.find(" udp ") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(collect)) << "no loopback candidate";
  auto answer = peer.answer(*offer, candidates);
  ASSERT_TRUE(run(runtime, manager->set_remote_answer(client, answer)));
  // Capture starts only once the data channel is open, so the first frame has a channel to travel
  // on.
  ASSERT_TRUE(eventually([&] { return connection->data_channel_open(); }, 30s));

  ASSERT_TRUE(run(runtime, manager->start_capture_loop()));
  const std::string key = std::to_string(window->id());
  // The peer's count of whole frames for this window, 0 until its stats list the window.
  auto frames = [&] {
    auto windows = peer.stats()["windows"];
    return windows.contains(key) ? windows[key]["count"].get<int>() : 0;
  };
  ASSERT_TRUE(eventually([&] { return frames() >= 1; }, 60s)) << peer.stats().dump();
  // A still window is not sent again (the first paint after the capture began may still come).
  std::this_thread::sleep_for(1s);
  // The count is sampled after a one second settle, so a late first paint is not taken for a
  // resend.
  const int still = frames();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(frames(), still);
  // A change is one new frame.
  window->command("seed 5");
  ASSERT_TRUE(eventually([&] { return frames() > still; }, 30s)) << peer.stats().dump();
  std::this_thread::sleep_for(500ms);
  // After the seed change and a half second wait, exactly one frame has been added: a change is
  // sent once, not repeated.
  EXPECT_EQ(frames(), still + 1);
  auto stats = peer.stats();
  EXPECT_TRUE(stats["frame_errors"].empty()) << stats.dump();
  EXPECT_EQ(stats["windows"][key]["width"], 320);
  EXPECT_EQ(stats["windows"][key]["height"], 240);

  const Decoded image = decode_jpeg(vantrel_test::read_file(frames_dir / ("window-" + key + ".jpg")));
  ASSERT_EQ(image.width, 320);
  ASSERT_EQ(image.height, 240);
  ASSERT_FALSE(image.rgb.empty());
  // The decoded pixels are the window's pattern, within what JPEG at quality 90 changes.
  double total_error = 0;
  int worst = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // The pattern is packed as 0xRRGGBB, so channel c is taken from bits 16 - 8c upward: c = 0
      // gives red from bits 16..23 and c = 2 gives blue from bits 0..7.
      const std::uint32_t expected = vantrel_test_pattern(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 5);
      const std::uint8_t* got = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const int want = static_cast<int>((expected >> (16 - 8 * c)) & 0xff);
        const int error = std::abs(want - got[c]);
        total_error += error;
        worst = std::max(worst, error);
      }
    }
  }
  // The mean absolute error per channel must stay below 3 and no single channel may be off by 64
  // or more.
  EXPECT_LT(total_error / (image.width * image.height * 3), 3.0);
  EXPECT_LT(worst, 64);
  EXPECT_TRUE(log.contains("INFO vantrel_host::streaming::manager: Starting capture loop: 1 window(s), fps=15, audio=false"));

  // Peers and capture are shut down first, then stop_tasks waits for the manager's tasks.
  run(runtime, manager->shutdown());
  run(runtime, manager->stop_tasks());
}

}  // namespace
