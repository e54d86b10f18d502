// Time per frame of capture_window (X11 read + BGRX-to-RGBA conversion) for typical DAW window
// sizes, the conversion alone, and one window-list pass over ten windows. Starts its own Xvfb
// desktop with openbox; run: build/bench/vantrel_x11_capture_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/x11/pixel_convert.hpp"
#include "platform/x11/x11_backend.hpp"
#include "x11_desktop.hpp"

namespace {

using vantrel_host::platform::x11::X11WindowSource;

// One desktop shared by every benchmark: its members are built in declaration order, so the X11
// desktop exists before the source opens its display.
struct Desktop {
  vantrel_test::X11Desktop desktop{{.screen = "2560x1600x24", .window_manager = true}};
  X11WindowSource source{desktop.display()};
  std::vector<std::unique_ptr<vantrel_test::TestWindow>> windows;

  // Reuses a window of the same size or opens a new one at (20, 20), so repeated benchmark runs do
  // not pile up windows.
  const vantrel_test::TestWindow& window(unsigned width, unsigned height) {
    for (const auto& w : windows) {
      if (w->options().width == width && w->options().height == height) return *w;
    }
    vantrel_test::TestWindowOptions options;
    options.width = width;
    options.height = height;
    options.x = 20;
    options.y = 20;
    windows.push_back(desktop.open_window(options));
    return *windows.back();
  }
};

// A function-local static: the Xvfb desktop starts on first use and lives until the program exits.
Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_CaptureWindow(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  const auto height = static_cast<unsigned>(state.range(1));
  auto& d = desktop();
  const std::uint64_t id = d.window(width, height).id();
  // One capture before timing, so a failing capture is reported once instead of being measured.
  if (!d.source.capture_window(id)) {
    state.SkipWithError("capture failed");
    return;
  }
  for (auto _ : state) {
    auto image = d.source.capture_window(id);
    benchmark::DoNotOptimize(image);
    if (!image) {
      state.SkipWithError("capture failed");
      break;
    }
  }
  state.SetLabel(d.source.capture_method());
  // Counted as 4 bytes per pixel: 1280x800 is 4,096,000 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * width * height * 4);
}
// Wall-clock time, since the X server does part of a capture outside this process.
BENCHMARK(BM_CaptureWindow)->Args({1280, 800})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertToRgba(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  // Tightly packed BGRX with no row padding, so the stride passed below is exactly width * 4.
  std::vector<std::uint8_t> source(std::size_t{width} * height * 4, 0x5a);
  std::vector<std::uint8_t> rgba(source.size());
  for (auto _ : state) {
    vantrel_host::platform::x11::convert_to_rgba(source.data(), std::size_t{width} * 4, width, height,
                                                 vantrel_host::platform::x11::PixelLayout::Bgrx, rgba.data());
    benchmark::DoNotOptimize(rgba.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * width * height * 4);
}
BENCHMARK(BM_ConvertToRgba)->Args({1280, 800})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_EnumerateTenWindows(benchmark::State& state) {
  // Windows from earlier benchmarks count towards the ten; with the two capture sizes already
  // open, eight more are added, 202x150 up to 209x150, each width new so window() never reuses
  // one.
  auto& d = desktop();
  while (d.windows.size() < 10) d.window(200 + static_cast<unsigned>(d.windows.size()), 150);
  for (auto _ : state) {
    auto windows = d.source.enumerate_windows();
    benchmark::DoNotOptimize(windows);
  }
}
BENCHMARK(BM_EnumerateTenWindows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
