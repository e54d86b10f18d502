#include "streaming/audio_pipeline.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "streaming/log.hpp"
#include "streaming/wire_format.hpp"

namespace vantrel_host::streaming {
namespace {

namespace asio = boost::asio;
using vantrel::async::awaitable;
using namespace std::chrono_literals;

enum class Received { Frame, Ended, Stalled, Stopped };

// How often a wait of the audio task looks at the stop request, and at an opening in progress.
constexpr auto kStopCheckPeriod = 50ms;
constexpr auto kStartCheckPeriod = 5ms;

bool stop_requested(const AudioTaskParams& params) { return params.stop && params.stop->load(); }
bool pause_requested(const AudioTaskParams& params) { return params.paused && params.paused->load(); }

// Waits while sharing is paused; true when a stop request ended the wait.
awaitable<bool> wait_while_paused(const AudioTaskParams& params) {
  while (pause_requested(params) && !stop_requested(params)) co_await params.clock->sleep_for(kStopCheckPeriod);
  co_return stop_requested(params);
}

// Completes once the stop request is made (never without one).
awaitable<void> until_stopped(std::shared_ptr<const std::atomic<bool>> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stop && stop->load()) co_return;
    timer.expires_after(kStopCheckPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The next block, or why there is none.
awaitable<std::pair<Received, std::optional<audio::AudioFrame>>> receive_or_stall(
    audio::AudioCapture& capture, const AudioTaskParams& params) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, params.stall_timeout);
  auto [order, receive_error, frame, timer_error, stop_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, capture.receive(), asio::deferred), timer.async_wait(asio::deferred),
          asio::co_spawn(executor, until_stopped(params.stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 2 && !stop_error) co_return std::make_pair(Received::Stopped, std::optional<audio::AudioFrame>{});
  if (!receive_error && frame) co_return std::make_pair(Received::Frame, std::move(frame));
  if (!receive_error) co_return std::make_pair(Received::Ended, std::optional<audio::AudioFrame>{});
  co_return std::make_pair(Received::Stalled, std::optional<audio::AudioFrame>{});
}

// Sleeps on the task's clock; a stop request ends the sleep early. True when it ended that way.
awaitable<bool> sleep_unless_stopped(const AudioTaskParams& params, std::chrono::steady_clock::duration delay) {
  const auto deadline = params.clock->now() + delay;
  while (!stop_requested(params)) {
    const auto left = deadline - params.clock->now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    co_await params.clock->sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopCheckPeriod));
  }
  co_return true;
}

// Opening and closing a capture can block for seconds (a sound server that does not answer):
// both run on threads of their own, not on the runtime's workers. A stop request ends the wait
// for an opening at once; the opening thread then closes what it opened by itself. The thread
// reports through a plain slot that the task looks at (it touches nothing of the runtime, which
// may be gone by the time an abandoned opening returns).
awaitable<std::optional<vantrel::Status>> start_unless_stopped(std::shared_ptr<audio::AudioCapture> capture,
                                                               const AudioTaskParams& params) {
  struct Slot {
    std::mutex mutex;
    std::optional<vantrel::Status> started;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([capture, slot]() mutable {
      vantrel::Status started = capture->start();
      capture.reset();  // the capture stops here if the task has let it go
      std::lock_guard lock(slot->mutex);
      slot->started = std::move(started);
    }).detach();
  } catch (const std::system_error& e) {
    co_return vantrel::Status(vantrel::Error(fmt::format("Failed to open audio input: {}", e.what())));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->started) co_return std::move(*slot->started);
    }
    if (stop_requested(params)) co_return std::nullopt;
    timer.expires_after(kStartCheckPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

awaitable<void> stop_capture(std::shared_ptr<audio::AudioCapture> capture) {
  // The thread lets go of the capture before the task resumes: the task's own reference is the
  // last, and the capture is destroyed on the runtime.
  auto stop = [held = capture]() mutable {
    held->stop();
    held.reset();
    return true;
  };
  co_await vantrel::async::on_own_thread(std::move(stop));
}

}  // namespace

awaitable<void> run_audio_task(AudioTaskParams params) {
  auto executor = co_await asio::this_coro::executor;
  std::uint32_t attempts = 0;
  auto retry_delay = std::chrono::steady_clock::duration(1s);
  // Counts one failure; false when it was the last one allowed.
  auto count_failure = [&]() {
    ++attempts;
    if (attempts < kAudioMaxAttempts) return true;
    kLog.error("Audio capture failed {} times, giving up", attempts);
    return false;
  };
  // False when a stop request ended the wait.
  auto wait_before_retry = [&]() -> awaitable<bool> {
    const bool stopped = co_await sleep_unless_stopped(params, retry_delay);
    retry_delay = std::min<std::chrono::steady_clock::duration>(retry_delay * 2, 30s);
    co_return !stopped;
  };

  while (!stop_requested(params)) {
    if (co_await wait_while_paused(params)) break;
    auto capture = std::make_shared<audio::AudioCapture>(executor, params.open_recorder);
    auto started = co_await start_unless_stopped(capture, params);
    if (!started) break;
    if (!*started) {
      kLog.error("Failed to start audio capture: {}", started->error().message());
      if (!count_failure()) co_return;
      kLog.warn("Will retry audio capture in {}", vantrel::log::human_duration(retry_delay));
      if (!co_await wait_before_retry()) break;
      continue;
    }
    if (stop_requested(params)) {
      co_await stop_capture(capture);
      break;
    }
    kLog.info("Audio capture started");
    attempts = 0;
    retry_delay = 1s;

    bool paused = false;
    for (;;) {
      auto [received, frame] = co_await receive_or_stall(*capture, params);
      if (received == Received::Stopped) {
        kLog.info("Audio task stopping");
        co_await stop_capture(capture);
        co_return;
      }
      if (received != Received::Frame) {
        co_await stop_capture(capture);
        if (received == Received::Stalled) {
          kLog.warn("Audio capture stalled, restarting");
        } else {
          kLog.warn("Audio capture ended, attempting restart");
        }
        break;
      }
      if (pause_requested(params)) {
        // Sharing is paused: the input is closed until it resumes, not just left unread.
        kLog.info("Audio capture paused");
        co_await stop_capture(capture);
        paused = true;
        break;
      }
      vantrel::async::error_code ec;
      const bool stopped = stop_requested(params);
      if (!stopped) {
        co_await params.frames->async_send(vantrel::async::error_code{}, std::move(*frame),
                                           asio::redirect_error(asio::use_awaitable, ec));
      }
      if (stopped || ec) {
        kLog.warn("Audio channel closed, stopping audio capture");
        co_await stop_capture(capture);
        co_return;
      }
    }
    if (stop_requested(params)) break;
    if (paused) continue;
    if (!count_failure()) co_return;
    if (!co_await wait_before_retry()) break;
  }
  kLog.info("Audio task stopping");
}

awaitable<void> run_audio_distributor(std::shared_ptr<vantrel::async::Channel<audio::AudioFrame>> frames,
                                      std::shared_ptr<RecipientSource> recipients,
                                      std::shared_ptr<vantrel::async::TaskClock> clock, AudioTap tap,
                                      std::shared_ptr<const std::atomic<bool>> paused) {
  std::uint64_t blocks_sent = 0;
  auto stats_start = clock->now();
  for (;;) {
    vantrel::async::error_code ec;
    audio::AudioFrame frame = co_await frames->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (paused && paused->load()) continue;
    if (tap) tap(frame);
    if (co_await recipients->count_open() == 0) continue;
    const auto message = build_audio_message(frame.position, frame.frame_count, *frame.data);
    const std::size_t sample_bytes = frame.data->size();
    co_await recipients->with_open([&](std::span<Recipient> open) {
      // Each client's sender sends it ahead of any video still on its way, or drops it whole
      // when the client's link cannot carry all the audio.
      for (auto& recipient : open) recipient.push_audio(message);
      ++blocks_sent;
      const auto now = clock->now();
      if (now - stats_start >= 10s) {
        const double seconds = std::chrono::duration<double>(now - stats_start).count();
        kLog.info("Audio streaming: {:.1f} frames/sec, {} bytes/frame",
                  static_cast<double>(blocks_sent) / seconds, sample_bytes);
        blocks_sent = 0;
        stats_start = now;
      }
    });
  }
}

}  // namespace vantrel_host::streaming
