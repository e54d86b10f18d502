// The sources of media mode: one video feed per captured window and one audio feed, shared by
// every client in media mode. While at least one such client is connected, a pump task hands
// each window's newest frame from the frame store to its feed (a picture the feed could not take
// is pushed again shortly; an encoder that asks for a picture gets the current one), repeats it at
// the frame rate for 3 s after it changed and once a second after that (the screen encoder
// refines a still picture from the repeats), and the audio distributor hands each audio block to
// the audio feed as it arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/audio_frame.hpp"
#include "network/peer/peer_connection.hpp"
#include "streaming/frame_store.hpp"
#include "vantrel/core/task_clock.hpp"
#include "vantrel/core/wake_signal.hpp"

namespace vantrel_host::streaming {

class MediaFeeds : public std::enable_shared_from_this<MediaFeeds> {
 public:
  // `max_fps`: the capture's frame rate, the most pictures a second a feed gets.
  MediaFeeds(std::shared_ptr<network::PeerConnectionFactory> factory, std::shared_ptr<FrameStore> store,
             std::uint32_t max_fps);

  // The window's feed, made on first use and kept while the window is captured.
  std::shared_ptr<network::VideoFeed> video(std::uint64_t window_id);
  std::shared_ptr<network::AudioFeed> audio();
  // Lets go of the feeds of windows that are no longer captured.
  void keep_only(const std::vector<std::uint64_t>& window_ids);

  // How many clients are in media mode; with none, nothing is converted or pushed.
  void set_media_clients(std::size_t count);
  std::size_t media_clients() const { return media_clients_.load(); }

  // An audio block of the capture (48 kHz stereo float); any thread.
  void push_audio(const audio::AudioFrame& frame);

  // The pump task; ends after `stop`.
  void start(const vantrel::async::Executor& executor, vantrel::async::TaskCounter::Token token);
  void stop();

 private:
  vantrel::async::awaitable<void> run(vantrel::async::TaskCounter::Token token);
  struct Pumped {
    bool busy = false;       // a feed could not take a picture
    bool repeating = false;  // a window changed within the last few seconds
  };
  // Hands every window's new (or repeated) picture to its feed.
  Pumped pump(std::chrono::milliseconds frame_interval);

  std::shared_ptr<network::PeerConnectionFactory> factory_;
  std::shared_ptr<FrameStore> store_;
  std::uint32_t max_fps_;
  std::shared_ptr<vantrel::async::WakeSignal> wake_ = std::make_shared<vantrel::async::WakeSignal>();
  std::atomic<std::size_t> media_clients_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards the feeds
  struct Window {
    std::shared_ptr<network::VideoFeed> feed;
    std::uint64_t pushed_version = 0;
    bool refresh_pending = false;  // an encoder asked for a picture that is not taken yet
    std::optional<std::chrono::steady_clock::time_point> pushed_at;   // the last picture taken
    std::optional<std::chrono::steady_clock::time_point> changed_at;  // the last new picture taken
  };
  std::map<std::uint64_t, Window> windows_;
  std::shared_ptr<network::AudioFeed> audio_;
};

}  // namespace vantrel_host::streaming
