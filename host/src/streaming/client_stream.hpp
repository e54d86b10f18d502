// One client's sender: a task that runs the client's `ClientScheduler` against its connection
// and the frame store. It wakes when a frame is published and when the time the scheduler asked
// for has come (while a frame drains through the link), and hands each step's messages to the
// connection without waiting for the library. Audio blocks do not go through the task: they go
// to the connection through the client's audio gate on the caller's thread, the moment they
// arrive, whatever the task is doing (encoding a frame, handing one over).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "network/peer/peer_connection.hpp"
#include "streaming/client_scheduler.hpp"
#include "streaming/frame_store.hpp"
#include "vantrel/core/task_clock.hpp"
#include "vantrel/core/wake_signal.hpp"

namespace vantrel_host::streaming {

class ClientStream : public std::enable_shared_from_this<ClientStream> {
 public:
  ClientStream(ClientId client, std::shared_ptr<network::PeerConnection> connection,
               std::shared_ptr<FrameStore> frames, ClientSchedulerSettings settings,
               std::shared_ptr<vantrel::async::TaskClock> clock);

  // Starts the sender task; `token` is held until it ends.
  void start(const vantrel::async::Executor& executor, vantrel::async::TaskCounter::Token token);
  // Ends the sender task (at its next wake, which this causes).
  void stop();

  // An audio block for the client; any thread, never waits for the sender task. Dropped in media
  // mode and while the channel is not open.
  void push_audio(const network::Bytes& block);
  // In media mode the client gets its windows and audio as tracks: nothing is sent on its data
  // channel any more (it still counts as an audience, so its windows are captured).
  void set_media_mode(bool media);
  bool media_mode() const { return media_.load(); }

  const ClientId& client() const { return client_; }
  const std::shared_ptr<network::PeerConnection>& connection() const { return connection_; }
  ClientStatistics statistics() const;

 private:
  vantrel::async::awaitable<void> run(vantrel::async::TaskCounter::Token token);

  ClientId client_;
  std::shared_ptr<network::PeerConnection> connection_;
  std::shared_ptr<FrameStore> frames_;
  std::shared_ptr<vantrel::async::TaskClock> clock_;
  std::shared_ptr<vantrel::async::WakeSignal> wake_ = std::make_shared<vantrel::async::WakeSignal>();
  std::atomic<bool> stopping_{false};
  std::atomic<bool> media_{false};

  mutable std::mutex mutex_;  // guards the scheduler
  ClientScheduler scheduler_;
  std::shared_ptr<AudioGate> audio_;
};

}  // namespace vantrel_host::streaming
