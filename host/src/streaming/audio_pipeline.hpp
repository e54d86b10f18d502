// The host's audio on its way to the clients. The audio task runs an AudioCapture, restarts it
// when it fails, ends or stalls (waits of 1, 2, 4, 8 s; it gives up at the fifth failure in a
// row), and forwards every block into the manager's audio queue. The audio distributor hands
// each block, behind a 17-byte header, to the sender of every client whose data channel is open.
#pragma once

#include <atomic>

#include <chrono>
#include <functional>
#include <memory>

#include "audio/audio_capture.hpp"
#include "streaming/peer_table.hpp"
#include "vantrel/core/task_clock.hpp"

namespace vantrel_host::streaming {

struct AudioTaskParams {
  audio::AudioCapture::RecorderOpener open_recorder;
  std::shared_ptr<vantrel::async::Channel<audio::AudioFrame>> frames;
  std::shared_ptr<vantrel::async::TaskClock> clock;
  // A capture that delivers no block for longer than this is restarted.
  std::chrono::steady_clock::duration stall_timeout = std::chrono::seconds(5);
  // Set when the queue is about to close (stop_queue): the task sends nothing more and ends.
  std::shared_ptr<const std::atomic<bool>> stop = nullptr;
  // While set, the audio input is closed and nothing is recorded; it opens again once cleared.
  std::shared_ptr<const std::atomic<bool>> paused = nullptr;
};

inline constexpr std::uint32_t kAudioMaxAttempts = 5;

// Runs until it gives up or the audio queue is closed.
vantrel::async::awaitable<void> run_audio_task(AudioTaskParams params);

// Sees every block the distributor takes, before the clients get it (media mode's audio feed).
using AudioTap = std::function<void(const audio::AudioFrame&)>;

// Takes blocks off the queue until it is closed. While `paused` is set, blocks are dropped.
vantrel::async::awaitable<void> run_audio_distributor(
    std::shared_ptr<vantrel::async::Channel<audio::AudioFrame>> frames,
    std::shared_ptr<RecipientSource> recipients, std::shared_ptr<vantrel::async::TaskClock> clock,
    AudioTap tap = {}, std::shared_ptr<const std::atomic<bool>> paused = nullptr);

}  // namespace vantrel_host::streaming
