/*
 * Holds one streaming session: the peer table, the capture list, the frame and audio channels, the
 * frame store and the optional media feeds. All of them are shared_ptrs, so spawned tasks can keep
 * them alive. create() spawns a frame distributor that reads the frame channel with the store and
 * buffer pool. It also spawns an audio distributor that reads the audio channel for the peers in
 * the table and, when media feeds exist, taps each frame into them. start_capture_loop() later
 * spawns the capture and audio tasks that fill those channels. Every task holds a TaskCounter
 * token, so stop_tasks() can close the channels, stop the feeds and client streams, and then wait
 * for all of them.
 */
#include "streaming/streaming_manager.hpp"

#include <fmt/format.h>

#include "streaming/audio_pipeline.hpp"
#include "streaming/capture_loop.hpp"
#include "streaming/log.hpp"
#include "streaming/queue_stop.hpp"
#include "vantrel/core/free_memory.hpp"

namespace vantrel_host::streaming {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::Status;
using vantrel::async::awaitable;

// The one error every per-client lookup returns for an unknown client.
const Error kPeerNotFound{"Peer not found"};

}  // namespace

// The store gets the configured windows at once. Media feeds exist only when a peer connection
// factory was given, and without them media mode and fan-out selections fail. capture_thread_ is a
// one-thread pool that the capture loop uses as its blocking executor.
StreamingManager::StreamingManager(StreamingConfig config, StreamingDependencies deps)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      peers_(std::make_shared<PeerTable>()),
      capture_list_(std::make_shared<CaptureList>(config_.window_ids)),
      frames_(std::make_shared<vantrel::async::Channel<CapturedFrame>>(deps_.executor, kFrameQueueCapacity)),
      audio_frames_(std::make_shared<vantrel::async::Channel<audio::AudioFrame>>(deps_.executor, kAudioQueueCapacity)),
      buffers_(std::make_shared<FrameBufferPool>()),
      store_(std::make_shared<FrameStore>(FrameQualitySettings{config_.jpeg_quality, config_.min_quality,
                                                               config_.max_quality, config_.adaptive_quality},
                                          deps_.clock, FrameStore::EncodeFunction{}, buffers_)),
      capture_thread_(std::make_shared<boost::asio::thread_pool>(1)),
      tasks_(std::make_shared<vantrel::async::TaskCounter>()),
      capture_running_(std::make_shared<std::atomic<bool>>(false)),
      stopping_(std::make_shared<std::atomic<bool>>(false)),
      paused_(std::make_shared<std::atomic<bool>>(false)) {
  store_->set_windows(config_.window_ids);
  if (deps_.peer_factory) media_ = std::make_shared<MediaFeeds>(deps_.peer_factory, store_, config_.target_fps);
}

// The frame rate and quality settings each ClientStream is built with.
ClientSchedulerSettings StreamingManager::scheduler_settings() const {
  ClientSchedulerSettings settings;
  settings.target_fps = config_.target_fps;
  settings.adaptive_quality = config_.adaptive_quality;
  settings.jpeg_quality = config_.jpeg_quality;
  settings.min_quality = config_.min_quality;
  settings.max_quality = config_.max_quality;
  return settings;
}

std::shared_ptr<StreamingManager> StreamingManager::create(StreamingConfig config,
                                                           StreamingDependencies deps) {
  std::shared_ptr<StreamingManager> manager(new StreamingManager(std::move(config), std::move(deps)));
  vantrel::async::spawn(manager->deps_.executor,
                        [frames = manager->frames_, store = manager->store_, buffers = manager->buffers_,
                         token = vantrel::async::TaskCounter::start(manager->tasks_)]() {
                          return run_frame_distributor(frames, store, buffers);
                        });
  // The tap stays empty without media feeds; otherwise every audio frame is also pushed into them.
  AudioTap tap;
  if (manager->media_) {
    tap = [media = manager->media_](const audio::AudioFrame& frame) { media->push_audio(frame); };
    manager->media_->start(manager->deps_.executor, vantrel::async::TaskCounter::start(manager->tasks_));
  }
  vantrel::async::spawn(manager->deps_.executor,
                        [frames = manager->audio_frames_,
                         recipients = std::make_shared<PeerTableRecipients>(manager->peers_),
                         clock = manager->deps_.clock, tap = std::move(tap), paused = manager->paused_,
                         token = vantrel::async::TaskCounter::start(manager->tasks_)]() {
                          return run_audio_distributor(frames, recipients, clock, tap, paused);
                        });
  return manager;
}

// Stops the feeds, channels and client streams without waiting for the tasks to end; only
// stop_tasks() waits.
StreamingManager::~StreamingManager() {
  if (media_) media_->stop();
  stop_queue(*frames_, *stopping_);
  stop_queue(*audio_frames_, *stopping_);
  for (auto& [id, peer] : peers_->peers) {
    if (peer.stream) peer.stream->stop();
  }
}

// The connection, its data channel and the client stream are all set up before the table's lock is
// taken, so slow setup doesn't hold up other peer calls. If the data channel can't be created, its
// error is returned and the connection is dropped.
awaitable<Status> StreamingManager::add_peer(ClientId client) {
  kLog.info("Adding peer: {}", client);
  if (!deps_.peer_factory) co_return Error("No peer connection factory");
  auto connection = co_await network::PeerConnection::with_ice_config(deps_.peer_factory, config_.ice_config);
  if (!connection) co_return connection.error();
  if (auto channel = co_await (*connection)->create_data_channel(); !channel) co_return channel;
  auto stream = std::make_shared<ClientStream>(client, *connection, store_, scheduler_settings(), deps_.clock);
  stream->start(deps_.executor, vantrel::async::TaskCounter::start(tasks_));
  auto guard = co_await peers_->lock.write();
  // A replaced connection is dropped without a close call.
  PeerState& entry = peers_->peers[client];
  if (entry.stream) entry.stream->stop();
  entry = PeerState{std::move(*connection), std::move(stream)};
  // The replaced entry may have been in media mode; the new one starts with frames.
  count_media_clients();
  co_return Status{};
}

awaitable<Status> StreamingManager::remove_peer(ClientId client) {
  kLog.info("Removing peer: {}", client);
  auto guard = co_await peers_->lock.write();
  auto it = peers_->peers.find(client);
  if (it == peers_->peers.end()) co_return Status{};
  auto connection = std::move(it->second.connection);
  if (it->second.stream) it->second.stream->stop();
  peers_->peers.erase(it);
  count_media_clients();
  auto closed = co_await connection->close();
  connection.reset();
  // A client's encoders and packet buffers were allocated on the WebRTC library's threads, in
  // their own arenas: freed now, they would otherwise stay resident.
  vantrel::return_free_memory();
  co_return closed;
}

// Runs with the table's lock held by the caller. It counts the fan-out publisher as one client
// plus each stream in media mode; for example, a publisher and two media-mode clients give 3.
void StreamingManager::count_media_clients() {
  if (!media_) return;
  std::size_t count = fanout_publisher_ ? 1 : 0;
  for (const auto& [id, peer] : peers_->peers) {
    if (peer.stream && peer.stream->media_mode()) ++count;
  }
  media_->set_media_clients(count);
}

// With `media` false, the offer carries no video or audio tracks. The stream switches mode only
// after the offer was created, so a failed offer leaves the client in its previous mode. The
// capture list is read before the peer lock is taken.
awaitable<Result<network::MediaOffer>> StreamingManager::set_media_mode(ClientId client, bool media,
                                                                        bool ice_restart) {
  if (!media_) co_return Error("Media mode needs a peer connection factory");
  const std::vector<std::uint64_t> windows = co_await capture_list_->snapshot();
  auto guard = co_await peers_->lock.read();
  auto it = peers_->peers.find(client);
  if (it == peers_->peers.end()) co_return kPeerNotFound;
  network::MediaSelection selection;
  selection.settings = config_.media;
  selection.settings.max_fps = config_.target_fps;
  selection.ice_restart = ice_restart;
  if (media) {
    for (const auto id : windows) selection.video.push_back(media_->video(id));
    if (config_.enable_audio) selection.audio = media_->audio();
  }
  auto offer = co_await it->second.connection->offer_media(std::move(selection));
  if (!offer) co_return offer.error();
  if (ice_restart) kLog.info("Created ICE restart offer for peer: {}", client);
  it->second.stream->set_media_mode(media);
  count_media_clients();
  co_return offer;
}

// Does nothing when the state is unchanged, so calls to audience_joined() and audience_left() stay
// paired. The write lock serialises this with the other recounts.
awaitable<void> StreamingManager::set_fanout_publisher(bool active) {
  auto guard = co_await peers_->lock.write();
  if (fanout_publisher_ == active) co_return;
  fanout_publisher_ = active;
  if (active) {
    store_->audience_joined();
  } else {
    store_->audience_left();
  }
  count_media_clients();
}

// The same track set as a media-mode offer, but for the SFU: no peer lookup and no ICE restart
// flag.
awaitable<Result<network::MediaSelection>> StreamingManager::fanout_selection() {
  if (!media_) co_return Error("Media mode needs a peer connection factory");
  const std::vector<std::uint64_t> windows = co_await capture_list_->snapshot();
  network::MediaSelection selection;
  selection.settings = config_.media;
  selection.settings.max_fps = config_.target_fps;
  for (const auto id : windows) selection.video.push_back(media_->video(id));
  if (config_.enable_audio) selection.audio = media_->audio();
  co_return selection;
}

// nullopt for an unknown client or an entry without a stream.
awaitable<std::optional<bool>> StreamingManager::media_mode(ClientId client) {
  auto guard = co_await peers_->lock.read();
  auto it = peers_->peers.find(client);
  if (it == peers_->peers.end() || !it->second.stream) co_return std::nullopt;
  co_return it->second.stream->media_mode();
}

awaitable<std::vector<ClientId>> StreamingManager::media_clients() {
  auto guard = co_await peers_->lock.read();
  std::vector<ClientId> ids;
  for (const auto& [id, peer] : peers_->peers) {
    if (peer.stream && peer.stream->media_mode()) ids.push_back(id);
  }
  co_return ids;
}

awaitable<Result<std::string>> StreamingManager::create_offer(ClientId client) {
  auto guard = co_await peers_->lock.read();
  auto it = peers_->peers.find(client);
  if (it == peers_->peers.end()) co_return kPeerNotFound;
  co_return co_await it->second.connection->create_offer();
}

awaitable<Result<std::string>> StreamingManager::create_offer_with_ice_restart(ClientId client) {
  auto guard = co_await peers_->lock.read();
  auto it = peers_->peers.find(client);
  if (it == peers_->peers.end()) co_return kPeerNotFound;
  auto offer = co_await it->second.connection->create_offer_with_ice_restart();
  if (offer) kLog.info("Created ICE restart offer for peer: {}", client);
  co_return offer;
}

awaitable<Status> StreamingManager::set_remote_answer(ClientId client, std::string sdp) {
  auto guard = co_await peers_->lock.read();
  auto it = peers_->peers.find(client);
  if (it == peers_->peers.end()) co_return kPeerNotFound;
  co_return co_await it->second.connection->set_remote_answer(std::move(sdp));
}

awaitable<Status> StreamingManager::add_ice_candidate(ClientId client, nlohmann::json candidate) {
  auto guard = co_await peers_->lock.read();
  auto it = peers_->peers.find(client);
  if (it == peers_->peers.end()) co_return kPeerNotFound;
  auto decoded = network::decode_candidate_init(candidate);
  if (!decoded) co_return decoded.error();
  co_return co_await it->second.connection->add_ice_candidate(std::move(*decoded));
}

// Clients whose ICE state is Disconnected or Failed, which are the candidates for an ICE restart.
awaitable<std::vector<ClientId>> StreamingManager::peers_needing_recovery() {
  auto guard = co_await peers_->lock.read();
  std::vector<ClientId> ids;
  for (const auto& [id, peer] : peers_->peers) {
    const auto state = peer.connection->ice_connection_state();
    if (state == network::IceConnectionState::Disconnected || state == network::IceConnectionState::Failed) {
      ids.push_back(id);
    }
  }
  co_return ids;
}

awaitable<std::size_t> StreamingManager::peer_count() {
  auto guard = co_await peers_->lock.read();
  co_return peers_->peers.size();
}

awaitable<std::vector<ClientId>> StreamingManager::peer_ids() {
  auto guard = co_await peers_->lock.read();
  std::vector<ClientId> ids;
  for (const auto& entry : peers_->peers) ids.push_back(entry.first);
  co_return ids;
}

// nullptr when the client is unknown.
awaitable<std::shared_ptr<network::PeerConnection>> StreamingManager::peer(ClientId client) {
  auto guard = co_await peers_->lock.read();
  auto it = peers_->peers.find(client);
  co_return it == peers_->peers.end() ? nullptr : it->second.connection;
}

awaitable<std::optional<ClientStatistics>> StreamingManager::client_statistics(ClientId client) {
  auto guard = co_await peers_->lock.read();
  auto it = peers_->peers.find(client);
  if (it == peers_->peers.end() || !it->second.stream) co_return std::nullopt;
  co_return it->second.stream->statistics();
}

// Copies the current capture list to the store and restricts the media feeds to the listed
// windows.
awaitable<void> StreamingManager::update_store_windows() {
  const std::vector<std::uint64_t> windows = co_await capture_list_->snapshot();
  store_->set_windows(windows);
  if (media_) media_->keep_only(windows);
}

// The store is updated only when the list actually changed; the same holds for removal below.
awaitable<bool> StreamingManager::add_capture_window(std::uint64_t window_id) {
  const bool added = co_await capture_list_->add(window_id);
  if (added) co_await update_store_windows();
  co_return added;
}

awaitable<bool> StreamingManager::remove_capture_window(std::uint64_t window_id) {
  const bool removed = co_await capture_list_->remove(window_id);
  if (removed) co_await update_store_windows();
  co_return removed;
}

awaitable<bool> StreamingManager::is_capturing_window(std::uint64_t window_id) {
  co_return co_await capture_list_->contains(window_id);
}

awaitable<std::vector<std::uint64_t>> StreamingManager::capture_windows() {
  co_return co_await capture_list_->snapshot();
}

// The interval is 1/target_fps; for example, 30 fps gives about 33.3 ms. A zero rate or an empty
// list is rejected before the running flag is touched, so a failed call doesn't block a later
// start. exchange(true) makes a call while the loop runs a no-op success, and the audio task is
// likewise spawned only on the call that starts the loop.
awaitable<Status> StreamingManager::start_capture_loop() {
  if (config_.target_fps == 0) {
    co_return Error("Cannot capture at 0 frames per second (target_fps must be at least 1)");
  }
  const auto interval = std::chrono::duration_cast<vantrel::async::Clock::duration>(
      std::chrono::duration<double>(1.0 / static_cast<double>(config_.target_fps)));
  const std::vector<std::uint64_t> windows = co_await capture_list_->snapshot();
  if (windows.empty()) co_return Error("No windows configured for capture");
  if (capture_running_->exchange(true)) {
    kLog.info("Capture loop already running");
    co_return Status{};
  }
  kLog.info("Starting capture loop: {} window(s), fps={}, audio={}", windows.size(),
            config_.target_fps, config_.enable_audio);
  for (const auto id : windows) kLog.info("  - Window ID: {}", id);

  CaptureLoopParams params{interval, config_.target_fps, capture_list_, frames_,
                           capture_into_spare_buffers(deps_.windows, buffers_), deps_.clock, stopping_};
  params.store = store_;
  params.changed = [windows = deps_.windows](std::uint64_t id) { return windows->window_changed(id); };
  params.wait_for_change = [windows = deps_.windows](const std::vector<std::uint64_t>& ids,
                                                      std::chrono::milliseconds timeout) {
    return windows->wait_for_change(ids, timeout);
  };
  params.blocking = capture_thread_->get_executor();
  params.buffers = buffers_;
  vantrel::async::spawn(deps_.executor,
                        [params = std::move(params), running = capture_running_, thread = capture_thread_,
                         token = vantrel::async::TaskCounter::start(tasks_)]() -> awaitable<void> {
                          co_await run_capture_loop(params);
                          // Clears the flag once the loop has ended, so a later call can start it
                          // again.
                          running->store(false);
                        });
  if (config_.enable_audio && deps_.open_audio) {
    AudioTaskParams audio{deps_.open_audio, audio_frames_, deps_.clock};
    audio.stop = stopping_;
    audio.paused = paused_;
    vantrel::async::spawn(deps_.executor,
                          [params = std::move(audio), token = vantrel::async::TaskCounter::start(tasks_)]() {
                            return run_audio_task(params);
                          });
  }
  co_return Status{};
}

// The audio task and audio distributor read the shared flag; the store is told directly.
void StreamingManager::set_paused(bool paused) {
  paused_->store(paused);
  store_->set_paused(paused);
}

// Moves the whole table out under the write lock, so lookups afterwards find no peers. Each
// connection is closed while the lock is still held, and close errors are ignored.
awaitable<void> StreamingManager::shutdown() {
  kLog.info("Shutting down streaming manager");
  auto guard = co_await peers_->lock.write();
  auto peers = std::move(peers_->peers);
  // The state of a moved-from map isn't specified, so it is emptied explicitly.
  peers_->peers.clear();
  for (auto& [id, peer] : peers) {
    if (peer.stream) peer.stream->stop();
    (void)co_await peer.connection->close();
  }
}

// Feeds, channels and client streams are stopped first so that every counted task can finish; only
// then does it wait for all of them. The streams stay in the table.
awaitable<void> StreamingManager::stop_tasks() {
  if (media_) media_->stop();
  stop_queue(*frames_, *stopping_);
  stop_queue(*audio_frames_, *stopping_);
  {
    auto guard = co_await peers_->lock.read();
    for (auto& [id, peer] : peers_->peers) {
      if (peer.stream) peer.stream->stop();
    }
  }
  co_await tasks_->wait_idle();
}

}  // namespace vantrel_host::streaming
