// The capture task: at most once per frame interval, captures every window of the capture list
// that has changed and queues the images for the frame distributor. A window is captured when the
// platform reports a change (or cannot tell), when no frame of it is held, and at least every
// few seconds in case a change went unreported; an image that is pixel for pixel the held frame
// is not queued. When nothing was left to capture, the task waits for the platform's next change
// report and captures as soon as it comes (one frame interval after the previous capture at the
// earliest) rather than at the next tick. Nothing is captured while no client watches. A window whose capture keeps
// failing is backed off (200 ms doubling to 5 s) and, after 20 failures in a row, skipped until
// it leaves the list. Captures run on a thread kept for them (they wait on the window system).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/platform.hpp"
#include "streaming/capture_list.hpp"
#include "streaming/captured_frame.hpp"
#include "streaming/frame_buffers.hpp"
#include "streaming/frame_store.hpp"
#include "vantrel/core/task_clock.hpp"

namespace vantrel_host::streaming {

using CaptureFunction = std::function<vantrel::Result<platform::CapturedImage>(std::uint64_t window_id)>;
using ChangeFunction = std::function<vantrel::Result<bool>(std::uint64_t window_id)>;
// Blocks until one of the windows may have changed (true) or the time ran out (false).
using ChangeWaitFunction =
    std::function<bool(const std::vector<std::uint64_t>& window_ids, std::chrono::milliseconds timeout)>;

// The longest an idle capture task waits for a change report before it looks at its list again.
inline constexpr std::chrono::milliseconds kIdleChangeWait{50};

// A window the platform reports unchanged is still captured this often, in case a change went
// unreported.
inline constexpr std::chrono::seconds kUnchangedRecheck{5};

// Captures with `windows`, each image into a buffer that the frame distributor handed back to
// `buffers` when one is there.
CaptureFunction capture_into_spare_buffers(std::shared_ptr<platform::WindowSource> windows,
                                           std::shared_ptr<FrameBufferPool> buffers);

struct CaptureFailureState {
  std::uint32_t consecutive_failures = 0;
  std::optional<vantrel::async::Clock::time_point> backoff_until;
};

// The back-off after the n-th consecutive failure: min(100 ms x 2^min(n, 6), 5 s).
vantrel::async::Clock::duration capture_backoff(std::uint32_t consecutive_failures);

inline constexpr std::uint32_t kCaptureGiveUpFailures = 20;

struct CaptureLoopParams {
  vantrel::async::Clock::duration interval;
  std::uint32_t target_fps = 30;
  std::shared_ptr<CaptureList> capture_windows;
  std::shared_ptr<vantrel::async::Channel<CapturedFrame>> frames;
  CaptureFunction capture;
  std::shared_ptr<vantrel::async::TaskClock> clock;
  // Set when the queue is about to close (stop_queue): the task sends nothing more and ends.
  std::shared_ptr<const std::atomic<bool>> stop = nullptr;
  // The frames held for the clients: whether anyone watches, which windows have a frame and
  // whether a new image differs from it. Without it every window is captured every tick.
  std::shared_ptr<const FrameStore> store = nullptr;
  // Whether a window changed since it was last asked; without it every window may have.
  ChangeFunction changed = nullptr;
  // Waits for the platform's next change report (on `blocking`); without it an idle task looks
  // again once per frame interval.
  ChangeWaitFunction wait_for_change = nullptr;
  // Where the capture and change calls run (they may block); without it, on the task itself.
  std::optional<vantrel::async::Executor> blocking = std::nullopt;
  // Given the unused buffer of an image that was not queued.
  std::shared_ptr<FrameBufferPool> buffers = nullptr;
};

// Runs until the frame queue is closed or `stop` is set.
vantrel::async::awaitable<void> run_capture_loop(CaptureLoopParams params);

}  // namespace vantrel_host::streaming
