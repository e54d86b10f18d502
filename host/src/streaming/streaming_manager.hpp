// Everything the host streams: the connected clients (one peer connection and one sender each),
// the windows being captured, the queues between capture and sending, and the frame store that
// holds each window's latest frame. Creating a manager starts the frame and audio distributors;
// `start_capture_loop` starts the capture and audio tasks. Each client's sender decides what its
// link can take: whole frames at a quality that follows its link, audio first.
#pragma once

#include <atomic>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "audio/audio_frame.hpp"
#include "network/peer/peer_connection.hpp"
#include "platform/platform.hpp"
#include "streaming/capture_list.hpp"
#include "streaming/captured_frame.hpp"
#include "streaming/frame_distributor.hpp"
#include "streaming/frame_store.hpp"
#include "streaming/media_feeds.hpp"
#include "streaming/peer_table.hpp"
#include "streaming/streaming_config.hpp"
#include "vantrel/core/task_clock.hpp"

namespace vantrel_host::streaming {

inline constexpr std::size_t kFrameQueueCapacity = 4;
inline constexpr std::size_t kAudioQueueCapacity = 16;

struct StreamingDependencies {
  vantrel::async::Executor executor;
  // Creates the clients' peer connections.
  std::shared_ptr<network::PeerConnectionFactory> peer_factory;
  // Captures the windows of the capture list.
  std::shared_ptr<platform::WindowSource> windows;
  // Opens the audio input; empty when the platform has none.
  std::function<vantrel::Result<std::unique_ptr<platform::AudioRecorder>>(const platform::AudioFormat&)>
      open_audio;
  std::shared_ptr<vantrel::async::TaskClock> clock = std::make_shared<vantrel::async::RealClock>();
};

class StreamingManager {
 public:
  static std::shared_ptr<StreamingManager> create(StreamingConfig config, StreamingDependencies deps);
  ~StreamingManager();

  vantrel::async::awaitable<vantrel::Status> add_peer(ClientId client);
  vantrel::async::awaitable<vantrel::Status> remove_peer(ClientId client);
  vantrel::async::awaitable<vantrel::Result<std::string>> create_offer(ClientId client);
  vantrel::async::awaitable<vantrel::Result<std::string>> create_offer_with_ice_restart(ClientId client);
  vantrel::async::awaitable<vantrel::Status> set_remote_answer(ClientId client, std::string sdp);
  // The client is looked up before the candidate is decoded.
  vantrel::async::awaitable<vantrel::Status> add_ice_candidate(ClientId client, nlohmann::json candidate);
  vantrel::async::awaitable<std::vector<ClientId>> peers_needing_recovery();
  vantrel::async::awaitable<std::size_t> peer_count();
  // The ids of every client in the peer table.
  vantrel::async::awaitable<std::vector<ClientId>> peer_ids();
  // The client's peer connection, for its event queue; null when the client is unknown.
  vantrel::async::awaitable<std::shared_ptr<network::PeerConnection>> peer(ClientId client);
  // How the client is served; nothing when the client is unknown.
  vantrel::async::awaitable<std::optional<ClientStatistics>> client_statistics(ClientId client);

  // Switches the client to media mode (one video track per captured window, one audio track) or
  // back to frames and audio on its data channel, and returns the offer that carries the change.
  // In media mode a second call brings the tracks up to date with the capture list. With
  // `ice_restart` the offer restarts ICE too. Fails with "Peer not found" for an unknown client and
  // with the connection's error, leaving the mode.
  vantrel::async::awaitable<vantrel::Result<network::MediaOffer>> set_media_mode(ClientId client, bool media,
                                                                                 bool ice_restart = false);
  // Whether the client is in media mode; nothing when it is unknown.
  vantrel::async::awaitable<std::optional<bool>> media_mode(ClientId client);
  // The clients in media mode.
  vantrel::async::awaitable<std::vector<ClientId>> media_clients();

  // A publisher to a fan-out server (SFU) takes the place of every media client: while it is
  // active it counts as one more audience for the capture and one more media client for the
  // feeds. Its tracks are those of `fanout_selection`: one per captured window and the audio.
  vantrel::async::awaitable<void> set_fanout_publisher(bool active);
  vantrel::async::awaitable<vantrel::Result<network::MediaSelection>> fanout_selection();

  vantrel::async::awaitable<bool> add_capture_window(std::uint64_t window_id);
  vantrel::async::awaitable<bool> remove_capture_window(std::uint64_t window_id);
  vantrel::async::awaitable<bool> is_capturing_window(std::uint64_t window_id);
  vantrel::async::awaitable<std::vector<std::uint64_t>> capture_windows();

  // Starts the capture task and, with audio enabled, the audio task. A frame rate of 0 is
  // refused; while a capture task runs, a second call starts nothing.
  vantrel::async::awaitable<vantrel::Status> start_capture_loop();
  // Pauses all sharing: nothing is captured (the audio input is closed) and nothing is sent to
  // any client until it resumes, when every window is captured anew.
  void set_paused(bool paused);
  bool paused() const { return paused_->load(); }

  // Removes every client and closes its connection.
  vantrel::async::awaitable<void> shutdown();
  // Closes the queues and waits until every task of this manager has ended (also a capture or
  // audio task that waits for room in its queue).
  vantrel::async::awaitable<void> stop_tasks();

  const StreamingConfig& config() const { return config_; }
  const std::shared_ptr<FrameStore>& frame_store() const { return store_; }

 private:
  StreamingManager(StreamingConfig config, StreamingDependencies deps);
  ClientSchedulerSettings scheduler_settings() const;
  vantrel::async::awaitable<void> update_store_windows();
  // Tells the media feeds how many clients are in media mode (with the table held).
  void count_media_clients();

  StreamingConfig config_;
  StreamingDependencies deps_;
  std::shared_ptr<PeerTable> peers_;
  std::shared_ptr<CaptureList> capture_list_;
  std::shared_ptr<vantrel::async::Channel<CapturedFrame>> frames_;
  std::shared_ptr<vantrel::async::Channel<audio::AudioFrame>> audio_frames_;
  std::shared_ptr<FrameBufferPool> buffers_;
  std::shared_ptr<FrameStore> store_;
  std::shared_ptr<MediaFeeds> media_;  // null without a peer connection factory
  // The thread that captures: window-system calls may block.
  std::shared_ptr<boost::asio::thread_pool> capture_thread_;
  std::shared_ptr<vantrel::async::TaskCounter> tasks_;
  std::shared_ptr<std::atomic<bool>> capture_running_;
  // Set when the queues close: the capture and audio tasks send nothing more.
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::shared_ptr<std::atomic<bool>> paused_;
  bool fanout_publisher_ = false;  // guarded by the peer table's lock
};

}  // namespace vantrel_host::streaming
