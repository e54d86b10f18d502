// Shared pieces of the streaming engine's benchmarks: running a task on the runtime, this
// process's CPU time and memory, a real streaming manager on a private X desktop, aiortc clients
// connected to it, and the summary lines that bench/run-all.sh collects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "aiortc_peer.hpp"
#include "network/peer/peer_connection.hpp"
#include "platform/x11/x11_backend.hpp"
#include "process.hpp"
#include "streaming/streaming_manager.hpp"
#include "vantrel/core/runtime.hpp"
#include "x11_desktop.hpp"

namespace vantrel_bench {

using Seconds = std::chrono::duration<double>;

// Runs `task` on the runtime and waits for its result.
template <class T>
T run(vantrel::async::Runtime& runtime, vantrel::async::awaitable<T> task) {
  auto wrapped = [](vantrel::async::awaitable<T> t) -> vantrel::async::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return *runtime.block_on(wrapped(std::move(task)));
}
inline void run(vantrel::async::Runtime& runtime, vantrel::async::awaitable<void> task) {
  runtime.block_on(std::move(task));
}

// User plus system CPU time of this process, every thread included, child processes not.
double process_cpu_seconds();
// This process's resident set now (VmRSS) and its peak since the start or the last reset (VmHWM).
std::size_t resident_bytes();
std::size_t peak_resident_bytes();
// Starts a new peak (VmHWM) from the current resident set.
void reset_peak_resident();

inline double megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

// A line for the summary that bench/run-all.sh prints at the end.
void summary(std::string_view line);

// Log lines of WARN and above on standard output, so that a failing capture or send is seen
// (the WebRTC library's own lines are left out: on loopback they are noise).
// `more_directives` adds filter directives ("target=level,...").
void log_warnings(std::string_view more_directives = {});

// A test window of the given size on a private Xvfb desktop with openbox.
// A desktop with one test window; with `animate_fps` the window changes that often (a still
// window is sent once and then costs nothing).
struct BenchDesktop {
  BenchDesktop(unsigned width, unsigned height, std::string screen = "1920x1080x24", unsigned animate_fps = 0);
  vantrel_test::X11Desktop desktop;
  std::unique_ptr<vantrel_test::TestWindow> window;
};

// A streaming manager as the session creates it, capturing one window with the real X11
// source and peer connections of the real WebRTC library; no audio.
struct BenchStream {
  BenchStream(vantrel::async::Runtime& runtime, const std::string& display, std::uint64_t window_id,
              vantrel_host::streaming::StreamingConfig config);
  ~BenchStream();
  vantrel::async::Runtime& runtime;
  std::shared_ptr<vantrel_host::streaming::StreamingManager> manager;
};

// An aiortc client (tests/peers/aiortc_answerer.py in watch_frames mode) connected to the
// manager: the offer, the host's loopback candidates and the answer go the way the session
// relays them, and the call returns once the data channel is open.
struct WatchingClient {
  vantrel_test::TempDir frames_dir;
  vantrel_test::AiortcPeer peer;
  vantrel_shared::types::ClientId id;
  std::shared_ptr<vantrel_host::network::PeerConnection> connection;

  // Whole frames the client has reassembled for the window so far, and the size of the last.
  struct Received {
    std::uint64_t frames = 0;
    std::uint64_t last_jpeg_bytes = 0;
  };
  Received received(std::uint64_t window_id);
};
std::unique_ptr<WatchingClient> connect_client(BenchStream& stream);

}  // namespace vantrel_bench
