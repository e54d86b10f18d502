// Host memory while a client stops reading: a real streaming manager sends a 640x400 window at
// 30 fps to two aiortc clients; after a steady phase one client is frozen with SIGSTOP for 30 s
// (its process reads nothing, so its data channel backs up) while the other keeps reading.
//
// The host must not buffer without bound for the frozen client: the peer connection refuses
// sends once the client's buffered amount passes its cap (2 MB), SCTP keeps its own send buffer
// (up to about 2 MB), and the capture queue holds at most 4 frames. The figure is the growth of
// this process's peak resident set (VmHWM, reset at the start of each phase) during the stall
// over the steady phase, against the sum of those caps.
//
// Run: build/bench/vantrel_stalled_client_memory_bench [--stall-seconds S]
#include <signal.h>

#include <cstring>
#include <thread>

#include <fmt/ranges.h>

#include "bench_support.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel_bench::megabytes;
using vantrel_bench::Seconds;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 400;

struct Phase {
  double peak_mb = 0;          // VmHWM at the end of the phase, reset at its start
  double mean_mb = 0;          // mean of VmRSS samples
  double max_buffered_mb = 0;  // the frozen client's buffered amount, largest sample
  double reader_fps = 0;       // frames per second the reading client received
  std::vector<double> rss_by_5s;  // largest VmRSS sample of every 5 s: growth that levels off, or not
};

// Samples this process's memory and the frozen client's buffered amount every 100 ms.
Phase observe(double seconds, vantrel_bench::WatchingClient& reader, vantrel_bench::WatchingClient& frozen,
              std::uint64_t window_id) {
  vantrel_bench::reset_peak_resident();
  const std::uint64_t frames0 = reader.received(window_id).frames;
  const auto start = Clock::now();
  double sum = 0;
  int samples = 0;
  std::uint64_t max_buffered = 0;
  Phase phase;
  while (Clock::now() - start < Seconds(seconds)) {
    const double rss = megabytes(static_cast<double>(vantrel_bench::resident_bytes()));
    sum += rss;
    ++samples;
    const auto slot = static_cast<std::size_t>(Seconds(Clock::now() - start).count() / 5);
    if (phase.rss_by_5s.size() <= slot) phase.rss_by_5s.resize(slot + 1, 0);
    phase.rss_by_5s[slot] = std::max(phase.rss_by_5s[slot], rss);
    max_buffered = std::max(max_buffered, frozen.connection->buffered_amount());
    std::this_thread::sleep_for(100ms);
  }
  const double elapsed = Seconds(Clock::now() - start).count();
  phase.peak_mb = megabytes(static_cast<double>(vantrel_bench::peak_resident_bytes()));
  phase.mean_mb = sum / samples;
  phase.max_buffered_mb = megabytes(static_cast<double>(max_buffered));
  phase.reader_fps = static_cast<double>(reader.received(window_id).frames - frames0) / elapsed;
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  double stall_seconds = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--stall-seconds") == 0) stall_seconds = std::max(1.0, std::atof(argv[i + 1]));
  }
  vantrel_bench::log_warnings();
  try {
    vantrel_bench::BenchDesktop desktop(kWidth, kHeight, "1920x1080x24", 30);
    const std::uint64_t window_id = desktop.window->id();
    vantrel::async::Runtime runtime;
    vantrel_host::streaming::StreamingConfig config;  // 30 fps, adaptive quality from 75, as configured by default
    auto stream = std::make_unique<vantrel_bench::BenchStream>(runtime, desktop.desktop.display(), window_id, config);
    auto reader = vantrel_bench::connect_client(*stream);
    auto frozen = vantrel_bench::connect_client(*stream);
    if (auto started = vantrel_bench::run(runtime, stream->manager->start_capture_loop()); !started) {
      throw std::runtime_error("start_capture_loop: " + started.error().message());
    }
    std::this_thread::sleep_for(3s);

    const Phase steady = observe(5, *reader, *frozen, window_id);
    fmt::print("steady, both clients reading: peak RSS {:.1f} MB, mean {:.1f} MB, reader {:.1f} fps\n",
               steady.peak_mb, steady.mean_mb, steady.reader_fps);
    std::fflush(stdout);

    frozen->peer.process().signal(SIGSTOP);
    const Phase stalled = observe(stall_seconds, *reader, *frozen, window_id);
    frozen->peer.process().signal(SIGCONT);
    const auto ice = frozen->connection->ice_connection_state();
    fmt::print("one client frozen for {:.0f} s: peak RSS {:.1f} MB, mean {:.1f} MB, largest of every 5 s {:.1f} MB; "
               "its buffered amount up to {:.2f} MB, its ICE state at the end {}; the other client {:.1f} fps\n",
               stall_seconds, stalled.peak_mb, stalled.mean_mb, fmt::join(stalled.rss_by_5s, " "),
               stalled.max_buffered_mb, vantrel_host::network::name(ice), stalled.reader_fps);
    std::fflush(stdout);

    // The caps that bound what a frozen client can make the host hold.
    const double buffered_cap = 2.0;
    const double sctp_buffer = 2.0;
    const double queued_frames = megabytes(4.0 * kWidth * kHeight * 4);
    const double bound = buffered_cap + sctp_buffer + queued_frames;
    const double growth = stalled.peak_mb - steady.peak_mb;
    vantrel_bench::summary(fmt::format(
        "host memory with a client frozen for {:.0f} s ({}x{} at 30 fps, 2 clients): peak RSS growth {:+.1f} MB "
        "({:.1f} -> {:.1f} MB; RSS in the first 5 s of the stall up to {:.1f} MB, in the last 5 s {:.1f} MB; frozen "
        "client's buffered amount up to {:.2f} MB; the other client kept {:.1f} fps) bound {:.1f} MB = 2 MB "
        "buffered-amount cap + 2 MB SCTP buffer + 4 queued frames of {:.2f} MB: {}",
        stall_seconds, kWidth, kHeight, growth, steady.peak_mb, stalled.peak_mb, stalled.rss_by_5s.front(),
        stalled.rss_by_5s.back(), stalled.max_buffered_mb, stalled.reader_fps, bound, queued_frames / 4,
        growth <= bound ? "within" : "EXCEEDED"));

    reader.reset();
    frozen.reset();
    stream.reset();
  } catch (const std::exception& error) {
    fmt::print(stderr, "stalled_client_memory_bench: {}\n", error.what());
    return 1;
  }
  return 0;
}
