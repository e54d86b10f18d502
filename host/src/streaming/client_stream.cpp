/*
 * Runs one task per client that drives its `ClientScheduler`: while the data channel is open and
 * media mode is off, it steps the scheduler under `mutex_`, sends the messages it returns, and
 * sleeps on `wake_` for the wait it asked for. The frame store, `push_audio`, `set_media_mode` and
 * `stop` all notify `wake_`, which ends the sleep early. The task counts the client as audience of
 * the frame store while the channel is open, and pairs each join with a leave. Audio goes to the
 * connection directly through the gate, outside the task.
 */
#include "streaming/client_stream.hpp"

#include "streaming/log.hpp"

namespace vantrel_host::streaming {
namespace {

using namespace std::chrono_literals;

// While the channel is not open yet, or when nothing is asked for: how often to look anyway.
constexpr auto kIdleWait = 250ms;

}  // namespace

ClientStream::ClientStream(ClientId client, std::shared_ptr<network::PeerConnection> connection,
                           std::shared_ptr<FrameStore> frames, ClientSchedulerSettings settings,
                           std::shared_ptr<vantrel::async::TaskClock> clock)
    : client_(client),
      connection_(std::move(connection)),
      frames_(std::move(frames)),
      clock_(std::move(clock)),
      scheduler_(client, settings, clock_->now()),
      audio_(scheduler_.audio_gate()) {
  frames_->subscribe(wake_);
}

void ClientStream::start(const vantrel::async::Executor& executor, vantrel::async::TaskCounter::Token token) {
  // The task holds `shared_from_this`, so the stream lives until `run` returns; the token is held
  // for that long too.
  vantrel::async::spawn(executor, [self = shared_from_this(), token = std::move(token)]() mutable {
    return self->run(std::move(token));
  });
}

void ClientStream::stop() {
  stopping_.store(true);
  wake_->notify();
}

void ClientStream::push_audio(const network::Bytes& block) {
  // No audio while in media mode or before the channel opens; the gate may drop a block as well.
  if (media_.load() || !connection_->data_channel_open()) return;
  if (!audio_->admit(clock_->now(), block->size(), connection_->link_status().backlog())) return;
  if (auto sent = connection_->send_data(block); !sent) {
    kLog.debug("Failed to send audio to {}: {}", client_, sent.error().message());
  }
  // The sender looks at the link again: the audio alone keeps its measurement going.
  wake_->notify();
}

void ClientStream::set_media_mode(bool media) {
  media_.store(media);
  wake_->notify();
}

ClientStatistics ClientStream::statistics() const {
  std::lock_guard lock(mutex_);
  return scheduler_.statistics(clock_->now());
}

vantrel::async::awaitable<void> ClientStream::run(vantrel::async::TaskCounter::Token token) {
  // Tracks whether `audience_joined` was called, so each join has exactly one `audience_left`.
  bool watching = false;
  while (!stopping_.load()) {
    std::optional<vantrel::async::Clock::duration> wait;
    if (!connection_->data_channel_open()) {
      if (watching) frames_->audience_left();
      watching = false;
      wait = kIdleWait;
    } else if (media_.load()) {
      if (!watching) frames_->audience_joined();
      watching = true;
      wait = kIdleWait;
    } else {
      if (!watching) frames_->audience_joined();
      watching = true;
      ClientScheduler::Step step;
      {
        std::lock_guard lock(mutex_);
        // The mutex is held only for the step, not for the send.
        step = scheduler_.step(clock_->now(), connection_->link_status(), *frames_);
      }
      if (!step.messages.empty()) {
        if (auto sent = connection_->send(step.messages); !sent) {
          std::lock_guard lock(mutex_);
          scheduler_.send_failed(sent.error().message());
        }
      }
      wait = step.wait;
    }
    // A zero wait (an encode retry after the frames changed) steps again at once; no wait asked
    // for sleeps at most `kIdleWait`.
    if (wait && *wait == vantrel::async::Clock::duration::zero()) continue;
    co_await wake_->wait_for(wait.value_or(kIdleWait));
  }
  if (watching) frames_->audience_left();
  (void)token;
}

}  // namespace vantrel_host::streaming
