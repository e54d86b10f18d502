#include "streaming/audio_pipeline.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "streaming/log.hpp"
#include "streaming/wire_format.hpp"

namespace vantrel_host::streaming {
namespace {

namespace asio = boost::asio;
using vantrel::async::awaitable;
using namespace std::chrono_literals;

enum class Received { Frame, Ended, Stalled };

// The next block, or why there is none.
awaitable<std::pair<Received, std::optional<audio::AudioFrame>>> receive_or_stall(
    audio::AudioCapture& capture, std::chrono::steady_clock::duration stall_timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, stall_timeout);
  auto [order, receive_error, frame, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, capture.receive(), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order, (void)timer_error;
  if (!receive_error && frame) co_return std::make_pair(Received::Frame, std::move(frame));
  if (!receive_error) co_return std::make_pair(Received::Ended, std::optional<audio::AudioFrame>{});
  co_return std::make_pair(Received::Stalled, std::optional<audio::AudioFrame>{});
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
  auto wait_before_retry = [&]() -> awaitable<void> {
    co_await params.clock->sleep_for(retry_delay);
    retry_delay = std::min<std::chrono::steady_clock::duration>(retry_delay * 2, 30s);
  };

  for (;;) {
    audio::AudioCapture capture(executor, params.open_recorder);
    if (auto started = capture.start(); !started) {
      kLog.error("Failed to start audio capture: {}", started.error().message());
      if (!count_failure()) co_return;
      kLog.warn("Will retry audio capture in {}", vantrel::log::human_duration(retry_delay));
      co_await wait_before_retry();
      continue;
    }
    kLog.info("Audio capture started");
    attempts = 0;
    retry_delay = 1s;

    for (;;) {
      auto [received, frame] = co_await receive_or_stall(capture, params.stall_timeout);
      if (received != Received::Frame) {
        capture.stop();
        if (received == Received::Stalled) {
          kLog.warn("Audio capture stalled, restarting");
        } else {
          kLog.warn("Audio capture ended, attempting restart");
        }
        break;
      }
      vantrel::async::error_code ec;
      const bool stopped = params.stop && params.stop->load();
      if (!stopped) {
        co_await params.frames->async_send(vantrel::async::error_code{}, std::move(*frame),
                                           asio::redirect_error(asio::use_awaitable, ec));
      }
      if (stopped || ec) {
        kLog.warn("Audio channel closed, stopping audio capture");
        capture.stop();
        co_return;
      }
    }
    if (!count_failure()) co_return;
    co_await wait_before_retry();
  }
}

awaitable<void> run_audio_distributor(std::shared_ptr<vantrel::async::Channel<audio::AudioFrame>> frames,
                                      std::shared_ptr<RecipientSource> recipients,
                                      std::shared_ptr<vantrel::async::TaskClock> clock) {
  std::uint64_t blocks_sent = 0;
  auto stats_start = clock->now();
  for (;;) {
    vantrel::async::error_code ec;
    audio::AudioFrame frame = co_await frames->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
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
