#include "streaming/capture_loop.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "streaming/log.hpp"
#include "streaming/wire_format.hpp"

namespace vantrel_host::streaming {
namespace {

using vantrel::async::Clock;
using namespace std::chrono_literals;

}  // namespace

Clock::duration capture_backoff(std::uint32_t consecutive_failures) {
  const std::uint32_t exponent = std::min<std::uint32_t>(consecutive_failures, 6);
  return std::min<Clock::duration>(100ms * (1u << exponent), 5000ms);
}

CaptureFunction capture_into_spare_buffers(std::shared_ptr<platform::WindowSource> windows,
                                           std::shared_ptr<FrameBufferPool> buffers) {
  return [windows = std::move(windows), buffers = std::move(buffers)](std::uint64_t window_id)
             -> vantrel::Result<platform::CapturedImage> {
    platform::CapturedImage image;
    image.data = buffers->take();
    if (auto captured = windows->capture_window_into(window_id, image); !captured) {
      buffers->give(std::move(image.data));
      return captured.error();
    }
    return image;
  };
}

namespace {

// Calls `work` where blocking calls go, or right here.
template <class Work>
vantrel::async::awaitable<std::invoke_result_t<Work&>> call(const CaptureLoopParams& params, Work work) {
  if (params.blocking) co_return co_await vantrel::async::run_blocking(*params.blocking, std::move(work));
  co_return work();
}

}  // namespace

vantrel::async::awaitable<void> run_capture_loop(CaptureLoopParams params) {
  auto& clock = *params.clock;
  std::uint64_t tick_count = 0;
  Clock::time_point stats_start = clock.now();
  std::map<std::uint64_t, CaptureFailureState> failures;
  std::set<std::uint64_t> unavailable;
  std::map<std::uint64_t, Clock::time_point> last_captured;
  // The start of the last tick that captured (or tried to), and whether the last wait for a
  // change report ended with one.
  std::optional<Clock::time_point> last_busy_tick;
  bool woken_for_nothing = false;

  for (;;) {
    const Clock::time_point tick_start = clock.now();
    if (!params.frames->is_open()) co_return;
    const std::vector<std::uint64_t> windows = co_await params.capture_windows->snapshot();
    if (windows.empty()) {
      co_await clock.sleep_for(100ms);
      continue;
    }
    // A window that left the list and comes back starts with a clean record.
    std::erase_if(failures, [&](const auto& entry) {
      return std::find(windows.begin(), windows.end(), entry.first) == windows.end();
    });
    std::erase_if(unavailable, [&](std::uint64_t id) {
      return std::find(windows.begin(), windows.end(), id) == windows.end();
    });
    std::erase_if(last_captured, [&](const auto& entry) {
      return std::find(windows.begin(), windows.end(), entry.first) == windows.end();
    });
    if (params.store && !params.store->has_audience()) {
      // No client watches: nothing to capture for (and a change stays reported until asked).
      co_await clock.sleep_for(params.interval);
      continue;
    }

    std::uint32_t captured = 0;
    // Whether this tick left something to look at again soon (a window backing off or due).
    bool work_left = false;
    for (const std::uint64_t window_id : windows) {
      if (auto it = failures.find(window_id); it != failures.end()) {
        const CaptureFailureState& state = it->second;
        if (state.backoff_until && clock.now() < *state.backoff_until) {
          work_left = true;
          continue;
        }
        if (state.consecutive_failures >= kCaptureGiveUpFailures) {
          if (unavailable.insert(window_id).second) {
            kLog.warn("Window {} appears to be permanently unavailable, skipping", window_id);
          }
          continue;
        }
      }

      // A window the platform reports unchanged keeps its held frame; it is looked at again
      // now and then in case a change went unreported.
      const bool held = params.store && params.store->holds_frame(window_id);
      bool changed = true;
      if (params.changed) {
        auto reported = co_await call(params, [&] { return params.changed(window_id); });
        changed = !reported || *reported;
      }
      auto last = last_captured.find(window_id);
      const bool recheck_due = last == last_captured.end() || clock.now() - last->second >= kUnchangedRecheck;
      if (held && !changed && !recheck_due) continue;
      work_left = true;

      auto image = co_await call(params, [&] { return params.capture(window_id); });
      if (!image) {
        CaptureFailureState& state = failures[window_id];
        const std::uint32_t n = ++state.consecutive_failures;
        state.backoff_until = clock.now() + capture_backoff(n);
        if (n == 3) kLog.warn("Window capture failing repeatedly ({} times)", n);
        if (n == 10) kLog.warn("Window capture failing persistently ({} times), backing off", n);
        kLog.debug("Capture failed for window {} (attempt {}): {}", window_id, n, image.error().message());
        continue;
      }
      if (auto it = failures.find(window_id); it != failures.end()) {
        CaptureFailureState& state = it->second;
        if (state.consecutive_failures > 0) kLog.info("Window {} capture recovered", window_id);
        unavailable.erase(window_id);
        if (state.consecutive_failures > 0) {
          kLog.debug("Window capture recovered after {} failures", state.consecutive_failures);
        }
        state.consecutive_failures = 0;
        state.backoff_until.reset();
      }

      last_captured[window_id] = clock.now();
      if (held && params.store->same_as_held(window_id, image->width, image->height, image->data)) {
        if (params.buffers) params.buffers->give(std::move(image->data));
        continue;
      }

      if (params.stop && params.stop->load()) {
        kLog.warn("Frame channel closed, stopping capture");
        co_return;
      }
      CapturedFrame frame{std::move(image->data), window_id, image->width, image->height, wall_clock_millis()};
      vantrel::async::error_code ec;
      co_await params.frames->async_send(vantrel::async::error_code{}, std::move(frame),
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) {
        kLog.warn("Frame channel closed, stopping capture");
        co_return;
      }
      ++captured;
    }

    ++tick_count;
    if (tick_count % 30 == 0) {
      const double seconds = std::chrono::duration<double>(clock.now() - stats_start).count();
      const double fps = seconds > 0 ? 30.0 / seconds : 0.0;
      const auto failed = static_cast<std::size_t>(std::count_if(failures.begin(), failures.end(), [](const auto& e) {
        return e.second.consecutive_failures >= kCaptureGiveUpFailures;
      }));
      if (failed > 0) {
        kLog.debug("Capture FPS: {:.1f} ({}/{} windows active, {} failed)", fps, captured,
                   windows.size(), failed);
      } else {
        kLog.debug("Capture FPS: {:.1f} ({} windows)", fps, windows.size());
      }
      stats_start = clock.now();
    }

    // Nothing to capture: sleep until the platform reports a change, so that a window's first
    // change after a quiet spell is captured at once instead of up to a frame interval late. A
    // report that led to nothing (a change of another window, or a platform that cannot tell)
    // is followed by a frame interval of sleep, so that such reports never make the task spin.
    const bool wait_for_report = !work_left && params.wait_for_change && !woken_for_nothing;
    woken_for_nothing = false;
    if (wait_for_report) {
      const bool reported = co_await call(params, [&] { return params.wait_for_change(windows, kIdleChangeWait); });
      woken_for_nothing = reported;
      // At most one capture per frame interval.
      if (last_busy_tick && clock.now() < *last_busy_tick + params.interval) {
        co_await clock.sleep_for(*last_busy_tick + params.interval - clock.now());
      }
      continue;
    }
    if (work_left) last_busy_tick = tick_start;
    const Clock::time_point now = clock.now();
    const Clock::duration elapsed = now > tick_start ? now - tick_start : Clock::duration::zero();
    if (elapsed < params.interval) co_await clock.sleep_for(params.interval - elapsed);
  }
}

}  // namespace vantrel_host::streaming
