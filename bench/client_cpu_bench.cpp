// Host CPU per additional client: a real streaming manager captures a 640x400 window at 30 fps
// and sends it to 1, 2 and 4 aiortc clients (tests/peers/aiortc_answerer.py reassembling the
// frames). aiortc moves only about 3.2-3.4 MB/s per client, so the window is small enough that
// every client takes the whole stream; each measurement prints the frame rate that every client
// actually received.
//
// The CPU is this process's (getrusage: the engine's tasks, the capture, the encoder and the
// WebRTC library's threads; the Python clients and the X server are other processes) over a
// fixed interval. The client counts are walked 1, 2, 4, 2, 1, and the two measurements of 1 and
// of 2 clients are averaged, so that a slow drift of the machine's load cancels out. Quality is
// fixed at 75: the adaptive controller would raise it while every send succeeds and change the
// encoder's cost between the steps.
//
// Run: build/bench/vantrel_client_cpu_bench [--seconds S]
#include <cstring>
#include <map>
#include <thread>

#include "bench_support.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel_bench::Seconds;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 400;
constexpr std::uint32_t kFps = 30;

struct Sample {
  std::size_t clients = 0;
  double cores = 0;         // CPU seconds per second
  double slowest_fps = 0;   // frames per second received by the slowest client
  double jpeg_kb = 0;       // size of a frame as a client received it
};

class CpuBench {
 public:
  explicit CpuBench(double seconds) : seconds_(seconds) {
    vantrel_host::streaming::StreamingConfig config;
    config.target_fps = kFps;
    config.adaptive_quality = false;
    config.jpeg_quality = 75;
    stream_ = std::make_unique<vantrel_bench::BenchStream>(runtime_, desktop_.desktop.display(), window_id(), config);
  }

  ~CpuBench() {
    clients_.clear();
    stream_.reset();
  }

  std::uint64_t window_id() const { return desktop_.window->id(); }

  void set_clients(std::size_t n) {
    while (clients_.size() < n) {
      clients_.push_back(vantrel_bench::connect_client(*stream_));
      if (!started_) {
        auto started = vantrel_bench::run(runtime_, stream_->manager->start_capture_loop());
        if (!started) throw std::runtime_error("start_capture_loop: " + started.error().message());
        started_ = true;
      }
    }
    while (clients_.size() > n) {
      auto status = vantrel_bench::run(runtime_, stream_->manager->remove_peer(clients_.back()->id));
      if (!status) throw std::runtime_error("remove_peer: " + status.error().message());
      clients_.pop_back();
    }
  }

  Sample measure() {
    std::this_thread::sleep_for(2s);  // the new client's first frames and the channel's start
    std::vector<std::uint64_t> before;
    for (auto& c : clients_) before.push_back(c->received(window_id()).frames);
    const double cpu0 = vantrel_bench::process_cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(Seconds(seconds_));
    const double cpu1 = vantrel_bench::process_cpu_seconds();
    const auto t1 = Clock::now();
    const double elapsed = Seconds(t1 - t0).count();
    Sample sample;
    sample.clients = clients_.size();
    sample.cores = (cpu1 - cpu0) / elapsed;
    sample.slowest_fps = 1e9;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const auto now = clients_[i]->received(window_id());
      sample.slowest_fps = std::min(sample.slowest_fps, static_cast<double>(now.frames - before[i]) / elapsed);
      sample.jpeg_kb = static_cast<double>(now.last_jpeg_bytes) / 1024;
    }
    fmt::print("{} client(s): host {:.3f} cores, slowest client received {:.1f} fps ({:.0f} KB/frame)\n",
               sample.clients, sample.cores, sample.slowest_fps, sample.jpeg_kb);
    std::fflush(stdout);
    return sample;
  }

 private:
  double seconds_;
  vantrel_bench::BenchDesktop desktop_{kWidth, kHeight, "1920x1080x24", 30};
  vantrel::async::Runtime runtime_;  // one worker per processor, as the host runs
  std::unique_ptr<vantrel_bench::BenchStream> stream_;
  std::vector<std::unique_ptr<vantrel_bench::WatchingClient>> clients_;
  bool started_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 6;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[i + 1]));
  }
  vantrel_bench::log_warnings();
  try {
    CpuBench bench(seconds);
    std::map<std::size_t, std::vector<Sample>> samples;
    for (std::size_t n : {1, 2, 4, 2, 1}) {
      bench.set_clients(n);
      samples[n].push_back(bench.measure());
    }
    const auto mean = [&](std::size_t n, auto field) {
      double sum = 0;
      for (const auto& s : samples[n]) sum += s.*field;
      return sum / static_cast<double>(samples[n].size());
    };
    const double c1 = mean(1, &Sample::cores), c2 = mean(2, &Sample::cores), c4 = mean(4, &Sample::cores);
    const double second = c2 - c1;
    const double third_fourth = (c4 - c2) / 2;
    const double beyond_first = (c4 - c1) / 3;
    double slowest = 1e9;
    for (const auto& [n, list] : samples) {
      for (const auto& s : list) slowest = std::min(slowest, s.slowest_fps);
    }
    const double worst = std::max({second, third_fourth});
    vantrel_bench::summary(fmt::format(
        "host CPU per added client ({}x{} at {} fps): 1 client {:.3f} cores, 2 {:.3f}, 4 {:.3f}; "
        "2nd client +{:.3f}, 3rd and 4th +{:.3f} each, mean beyond the first +{:.3f} core "
        "(slowest client received {:.1f} fps) goal <= 0.1 core: {}",
        kWidth, kHeight, kFps, c1, c2, c4, second, third_fourth, beyond_first, slowest,
        worst <= 0.1 ? "met" : "NOT met"));
  } catch (const std::exception& error) {
    fmt::print(stderr, "client_cpu_bench: {}\n", error.what());
    return 1;
  }
  return 0;
}
