// Frames per second that the streaming engine captures and encodes from a real window, against
// the serial limit of the JPEG library and against ffmpeg grabbing the same screen region.
//
// For each window size (1280x800, 1920x1080) on a private Xvfb desktop with openbox:
// - engine: the capture loop (X11 capture, Composite + MIT-SHM) and the frame distributor
//   (JpegEncoder at quality 75, chunking) as the manager runs them on the runtime, unpaced (the
//   4-frame queue paces capture), sending to one client that accepts every chunk;
// - bare: tjCompress2 of one captured image of the same window, same quality, sampling and
//   pixel format, in a tight loop on one thread;
// - ffmpeg: `ffmpeg -f x11grab ... -c:v mjpeg -pix_fmt yuvj444p -q:v Q -f null -` over the
//   window's region, Q chosen so that its frames are as large as the engine's (comparable
//   quality); its fps is frames / the real time it reports with -benchmark.
// The three alternate in rounds so that the load of a busy machine falls on all of them. Each
// figure is the best of its rounds (other load only slows a run down), and the median of the
// rounds' own ratios is printed beside it. CPU time per frame is printed too: it shows how much
// work each does for a frame, which the load of the machine changes much less than the rate.
//
// Run: build/bench/vantrel_capture_encode_bench [--rounds N] [--seconds S] [--engine-only S]
//      [--fresh-buffers]
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <regex>
#include <thread>

#include "bench_support.hpp"
#include "streaming/capture_loop.hpp"
#include "streaming/frame_distributor.hpp"
#include "streaming/frame_store.hpp"
#include "vantrel/core/wake_signal.hpp"
#include "streaming/queue_stop.hpp"
#include "streaming/wire_format.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vantrel_host;
using vantrel_bench::Seconds;
using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 5;
  double seconds = 1.0;
  // Only the engine, for this many seconds per size: for a profiler.
  double engine_only = 0;
  // Capture every frame into a new buffer instead of one the distributor handed back (how the
  // engine ran before it reused them), for a before/after comparison.
  bool fresh_buffers = false;
};

double highest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }
double lowest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One client that takes every frame the store publishes, at quality 75 (when capture runs
// ahead, the newest frame replaces the one not yet taken: the count is what the engine
// delivers); counts frames and JPEG bytes.
struct Sink {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::shared_ptr<vantrel::async::WakeSignal> wake = std::make_shared<vantrel::async::WakeSignal>();

  vantrel::async::awaitable<void> run(std::shared_ptr<streaming::FrameStore> store) {
    std::uint64_t last = 0;
    while (!stop) {
      for (const auto& frame : store->latest_frames()) {
        if (frame.version <= last) continue;
        last = frame.version;
        if (auto encoded = store->encoded(frame, 75)) {
          bytes += encoded->bytes - encoded->chunks.size() * streaming::kFrameChunkHeaderSize;
          ++frames;
        }
      }
      co_await wake->wait_for(std::chrono::milliseconds(50));
    }
  }
};

// Frames per second, and CPU time per frame (user + system, every thread of the process that
// did the work; the X server's own work for the grab is not counted, for any of the three).
struct Rate {
  double fps = 0;
  double cpu_ms = 0;
};

struct EngineRun : Rate {
  double jpeg_bytes = 0;  // mean per frame
};

// The capture loop and the frame distributor, as StreamingManager wires them, for `seconds`
// after a short warm-up.
EngineRun run_engine(vantrel::async::Runtime& runtime, const std::shared_ptr<platform::WindowSource>& source,
                     std::uint64_t window_id, double seconds, bool fresh_buffers) {
  auto frames = std::make_shared<vantrel::async::Channel<streaming::CapturedFrame>>(runtime.executor(),
                                                                                   streaming::kFrameQueueCapacity);
  auto clock = std::make_shared<vantrel::async::RealClock>();
  auto tasks = std::make_shared<vantrel::async::TaskCounter>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sink = std::make_shared<Sink>();
  // Fixed quality: the clients' adaptive quality would follow their links.
  auto buffers = fresh_buffers ? nullptr : std::make_shared<streaming::FrameBufferPool>();
  auto store = std::make_shared<streaming::FrameStore>(streaming::FrameQualitySettings{75, 30, 90, false}, clock,
                                                       streaming::FrameStore::EncodeFunction{}, buffers);
  store->set_windows({window_id});
  store->audience_joined();
  store->subscribe(sink->wake);
  streaming::CaptureFunction grab = [source](std::uint64_t id) { return source->capture_window(id); };
  if (buffers) grab = streaming::capture_into_spare_buffers(source, buffers);
  // Capture at most one frame ahead of the encoder, as a queue between them would: a frame that
  // is replaced before it is encoded is work the engine would not do when it runs paced.
  auto captured = std::make_shared<std::atomic<std::uint64_t>>(0);
  streaming::CaptureFunction capture = [grab, captured, sink](std::uint64_t id) {
    while (captured->load() > sink->frames.load() + 1 && !sink->stop) std::this_thread::sleep_for(100us);
    ++*captured;
    return grab(id);
  };
  auto capture_thread = std::make_shared<boost::asio::thread_pool>(1);
  vantrel::async::spawn(runtime.executor(), [frames, store, buffers, token = vantrel::async::TaskCounter::start(tasks)]() {
    return streaming::run_frame_distributor(frames, store, buffers);
  });
  vantrel::async::spawn(runtime.executor(), [sink, store, token = vantrel::async::TaskCounter::start(tasks)]() {
    return sink->run(store);
  });
  // A frame interval of 1 ms: capture runs as fast as the queue lets it.
  streaming::CaptureLoopParams params{std::chrono::milliseconds(1), 1000,
                                      std::make_shared<streaming::CaptureList>(std::vector<std::uint64_t>{window_id}),
                                      frames, std::move(capture), clock, stop};
  params.blocking = capture_thread->get_executor();
  vantrel::async::spawn(runtime.executor(), [params = std::move(params), token = vantrel::async::TaskCounter::start(tasks)]() {
    return streaming::run_capture_loop(params);
  });

  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  const double cpu0 = vantrel_bench::process_cpu_seconds();
  const std::uint64_t f0 = sink->frames, b0 = sink->bytes;
  std::this_thread::sleep_for(Seconds(seconds));
  const auto t1 = Clock::now();
  const double cpu1 = vantrel_bench::process_cpu_seconds();
  const std::uint64_t f1 = sink->frames, b1 = sink->bytes;
  streaming::stop_queue(*frames, *stop);
  sink->stop = true;
  sink->wake->notify();
  vantrel_bench::run(runtime, tasks->wait_idle());
  capture_thread->join();
  const double elapsed = Seconds(t1 - t0).count();
  EngineRun result;
  result.fps = static_cast<double>(f1 - f0) / elapsed;
  result.cpu_ms = f1 > f0 ? (cpu1 - cpu0) * 1000 / static_cast<double>(f1 - f0) : 0;
  result.jpeg_bytes = f1 > f0 ? static_cast<double>(b1 - b0) / static_cast<double>(f1 - f0) : 0;
  return result;
}

// tjCompress2 of the same pixels in a tight loop: what one thread can encode at most.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Rate run_bare(const platform::CapturedImage& image, double seconds) {
  tjhandle handle = tjInitCompress();
  const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
  unsigned long capacity = tjBufSize(width, height, TJSAMP_444);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  std::uint64_t frames = 0;
  const double cpu0 = thread_cpu_seconds();
  const auto start = Clock::now();
  const auto end = start + Seconds(seconds);
  auto now = start;
  while (now < end) {
    unsigned long size = capacity;
    if (tjCompress2(handle, image.data.data(), width, width * 4, height, TJPF_RGBA, &buffer, &size, TJSAMP_444, 75,
                    TJFLAG_NOREALLOC) != 0) {
      throw std::runtime_error(std::string("tjCompress2: ") + tjGetErrorStr2(handle));
    }
    ++frames;
    now = Clock::now();
  }
  const double cpu = thread_cpu_seconds() - cpu0;
  tjFree(buffer);
  tjDestroy(handle);
  return {static_cast<double>(frames) / Seconds(now - start).count(), cpu * 1000 / static_cast<double>(frames)};
}

struct FfmpegRun : Rate {
  double bytes_per_frame = 0;
};

// ffmpeg grabbing the window's region of the screen and encoding it as MJPEG, discarding the
// output. The frame rate is what ffmpeg reports: frames over its own real time (-benchmark).
FfmpegRun run_ffmpeg(const std::string& display, const platform::WindowPosition& at, std::uint32_t width,
                     std::uint32_t height, int qscale, int frames) {
  const std::string input =
      fmt::format("{}+{},{}", display, static_cast<int>(at.x), static_cast<int>(at.y));
  const std::vector<std::string> argv = {
      "ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-f", "x11grab", "-draw_mouse", "0",
      "-framerate", "1000", "-video_size", fmt::format("{}x{}", width, height), "-i", input,
      "-frames:v", std::to_string(frames), "-c:v", "mjpeg", "-pix_fmt", "yuvj444p",
      "-q:v", std::to_string(qscale), "-f", "null", "-"};
  auto result = vantrel_test::run(argv, {}, 120s);
  if (result.status != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
  // "frame=  120 fps= 31 ..." (progress, the last one is final), "video:1234kB audio:0kB ...",
  // "bench: utime=1.234s stime=0.123s rtime=3.456s".
  std::smatch m;
  std::uint64_t counted = 0;
  const std::regex frame_re(R"(frame=\s*(\d+))");
  for (auto it = std::sregex_iterator(result.err.begin(), result.err.end(), frame_re); it != std::sregex_iterator(); ++it) {
    counted = std::stoull((*it)[1]);
  }
  double rtime = 0, utime = 0, stime = 0, video_kb = 0;
  if (std::regex_search(result.err, m, std::regex(R"(utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s)"))) {
    utime = std::stod(m[1]);
    stime = std::stod(m[2]);
    rtime = std::stod(m[3]);
  }
  if (std::regex_search(result.err, m, std::regex(R"(video:(\d+)kB)"))) video_kb = std::stod(m[1]);
  if (counted == 0 || rtime <= 0) throw std::runtime_error("cannot read ffmpeg's output: " + result.err);
  FfmpegRun run;
  run.fps = static_cast<double>(counted) / rtime;
  run.cpu_ms = (utime + stime) * 1000 / static_cast<double>(counted);
  run.bytes_per_frame = video_kb * 1024 / static_cast<double>(counted);
  return run;
}

void bench_size(std::uint32_t width, std::uint32_t height, const Options& options) {
  vantrel_bench::BenchDesktop desktop(width, height, "2560x1600x24");
  const std::string& display = desktop.desktop.display();
  const std::uint64_t window_id = desktop.window->id();
  auto source = std::make_shared<platform::x11::X11WindowSource>(display);
  auto image = source->capture_window(window_id);
  auto position = source->get_window_position(window_id);
  if (!image || !position) throw std::runtime_error("cannot capture the benchmark window");
  vantrel::async::Runtime runtime;  // one worker per processor, as the host runs
  if (options.engine_only > 0) {
    const EngineRun engine = run_engine(runtime, source, window_id, options.engine_only, options.fresh_buffers);
    fmt::print("{}x{}: engine {:.1f} fps, {:.2f} ms CPU/frame ({:.0f} KB/frame)\n", width, height, engine.fps,
               engine.cpu_ms, engine.jpeg_bytes / 1024);
    return;
  }

  // The ffmpeg quality whose frames are as large as the engine's at quality 75.
  const EngineRun probe = run_engine(runtime, source, window_id, 0.5, options.fresh_buffers);
  int qscale = 2;
  double best = 1e9;
  double ffmpeg_fps_guess = 10;
  for (int q : {2, 3, 4, 5, 6, 8, 10}) {
    const FfmpegRun r = run_ffmpeg(display, *position, width, height, q, 8);
    const double distance = std::abs(std::log(r.bytes_per_frame / probe.jpeg_bytes));
    if (distance < best) {
      best = distance;
      qscale = q;
      ffmpeg_fps_guess = r.fps;
    }
  }
  // About as long as the other two measurements.
  const int ffmpeg_frames = std::max(10, static_cast<int>(ffmpeg_fps_guess * options.seconds));

  std::vector<double> engine_fps, bare_fps, ffmpeg_fps, vs_bare, vs_ffmpeg;
  std::vector<double> engine_cpu, bare_cpu, ffmpeg_cpu;
  double engine_bytes = 0, ffmpeg_bytes = 0;
  for (int round = 0; round < options.rounds; ++round) {
    const Rate bare = run_bare(*image, options.seconds);
    const EngineRun engine = run_engine(runtime, source, window_id, options.seconds, options.fresh_buffers);
    const FfmpegRun ffmpeg = run_ffmpeg(display, *position, width, height, qscale, ffmpeg_frames);
    fmt::print("{}x{} round {}: engine {:.1f} fps {:.2f} ms CPU/frame ({:.0f} KB/frame) | bare TurboJPEG {:.1f} fps "
               "{:.2f} ms | ffmpeg -q:v {} {:.1f} fps {:.2f} ms ({:.0f} KB/frame)\n",
               width, height, round + 1, engine.fps, engine.cpu_ms, engine.jpeg_bytes / 1024, bare.fps, bare.cpu_ms,
               qscale, ffmpeg.fps, ffmpeg.cpu_ms, ffmpeg.bytes_per_frame / 1024);
    std::fflush(stdout);
    engine_fps.push_back(engine.fps);
    bare_fps.push_back(bare.fps);
    ffmpeg_fps.push_back(ffmpeg.fps);
    engine_cpu.push_back(engine.cpu_ms);
    bare_cpu.push_back(bare.cpu_ms);
    ffmpeg_cpu.push_back(ffmpeg.cpu_ms);
    vs_bare.push_back(engine.fps / bare.fps);
    vs_ffmpeg.push_back(engine.fps / ffmpeg.fps);
    engine_bytes = engine.jpeg_bytes;
    ffmpeg_bytes = ffmpeg.bytes_per_frame;
  }
  // Other load on the machine only ever slows a run down: the best round of each is the closest
  // to what it does undisturbed. The median of the rounds' own ratios is printed beside it.
  const double best_engine = highest(engine_fps), best_bare = highest(bare_fps), best_ffmpeg = highest(ffmpeg_fps);
  const double ratio_bare = best_engine / best_bare, ratio_ffmpeg = best_engine / best_ffmpeg;
  vantrel_bench::summary(fmt::format(
      "capture+encode {}x{} engine/bare = {:.2f} (median of rounds {:.2f}; engine {:.1f} fps, bare TurboJPEG q75 "
      "4:4:4 {:.1f} fps; CPU per frame engine {:.2f} ms, bare {:.2f} ms) goal >= 0.9: {}",
      width, height, ratio_bare, median(vs_bare), best_engine, best_bare, lowest(engine_cpu), lowest(bare_cpu),
      ratio_bare >= 0.9 ? "met" : "NOT met"));
  vantrel_bench::summary(fmt::format(
      "capture+encode {}x{} engine/ffmpeg = {:.2f} (median of rounds {:.2f}; engine {:.1f} fps at {:.0f} KB/frame, "
      "ffmpeg x11grab mjpeg yuvj444p -q:v {} {:.1f} fps at {:.0f} KB/frame; CPU per frame engine {:.2f} ms, "
      "ffmpeg {:.2f} ms) goal >= 2: {}",
      width, height, ratio_ffmpeg, median(vs_ffmpeg), best_engine, engine_bytes / 1024, qscale, best_ffmpeg,
      ffmpeg_bytes / 1024, lowest(engine_cpu), lowest(ffmpeg_cpu), ratio_ffmpeg >= 2 ? "met" : "NOT met"));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fresh-buffers") == 0) options.fresh_buffers = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) options.rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) options.seconds = std::max(0.2, std::atof(argv[i + 1]));
    if (std::strcmp(argv[i], "--engine-only") == 0) options.engine_only = std::max(0.2, std::atof(argv[i + 1]));
  }
  // Each measurement ends by closing the frame queue, which the capture task reports.
  vantrel_bench::log_warnings("vantrel_host::streaming::manager=error");
  try {
    bench_size(1280, 800, options);
    bench_size(1920, 1080, options);
  } catch (const std::exception& error) {
    fmt::print(stderr, "capture_encode_bench: {}\n", error.what());
    return 1;
  }
  return 0;
}
