#include "streaming/media_feeds.hpp"

#include <algorithm>
#include <span>

namespace vantrel_host::streaming {
namespace {

using namespace std::chrono_literals;

// How often an idle pump looks whether an encoder asked for a picture of an unchanged window.
constexpr auto kRefreshCheck = 100ms;
// A window's picture is pushed again at the frame rate for this long after it changed, and then
// once every kIdleRepeat: the screen encoder refines a still picture from these repeats (and
// skips them once it is sharp), the library's encoders refine theirs and keep the stream alive.
constexpr auto kRepeatAfterChange = 3s;
constexpr auto kIdleRepeat = 1s;
// How soon a picture that a feed could not take (its buffers all being encoded) is pushed again.
constexpr auto kBusyRetry = 5ms;
constexpr std::uint32_t kSampleRate = 48000;
constexpr std::uint32_t kChannels = 2;

}  // namespace

MediaFeeds::MediaFeeds(std::shared_ptr<network::PeerConnectionFactory> factory, std::shared_ptr<FrameStore> store,
                       std::uint32_t max_fps)
    : factory_(std::move(factory)), store_(std::move(store)), max_fps_(max_fps) {
  store_->subscribe(wake_);
}

std::shared_ptr<network::VideoFeed> MediaFeeds::video(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  Window& window = windows_[window_id];
  if (!window.feed) window.feed = factory_->create_video_feed(window_id);
  return window.feed;
}

std::shared_ptr<network::AudioFeed> MediaFeeds::audio() {
  std::lock_guard lock(mutex_);
  if (!audio_) audio_ = factory_->create_audio_feed();
  return audio_;
}

void MediaFeeds::keep_only(const std::vector<std::uint64_t>& window_ids) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const auto& entry) {
    return std::find(window_ids.begin(), window_ids.end(), entry.first) == window_ids.end();
  });
}

void MediaFeeds::set_media_clients(std::size_t count) {
  media_clients_.store(count);
  wake_->notify();
}

void MediaFeeds::push_audio(const audio::AudioFrame& frame) {
  if (media_clients_.load() == 0 || !frame.data) return;
  std::shared_ptr<network::AudioFeed> feed;
  {
    std::lock_guard lock(mutex_);
    feed = audio_;
  }
  if (!feed) return;
  // The samples are 32-bit floats in the machine's (little-endian) order, in a vector's
  // suitably aligned storage.
  const auto* samples = reinterpret_cast<const float*>(frame.data->data());
  feed->push_float(std::span<const float>(samples, frame.data->size() / sizeof(float)), kSampleRate, kChannels);
}

void MediaFeeds::start(const vantrel::async::Executor& executor, vantrel::async::TaskCounter::Token token) {
  vantrel::async::spawn(executor, [self = shared_from_this(), token = std::move(token)]() mutable {
    return self->run(std::move(token));
  });
}

void MediaFeeds::stop() {
  stopping_.store(true);
  wake_->notify();
}

vantrel::async::awaitable<void> MediaFeeds::run(vantrel::async::TaskCounter::Token token) {
  const auto frame_interval = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(1.0 / std::max(1u, max_fps_)));
  while (!stopping_.load()) {
    Pumped pumped;
    if (media_clients_.load() > 0) pumped = pump(frame_interval);
    co_await wake_->wait_for(pumped.busy ? kBusyRetry : pumped.repeating ? frame_interval : kRefreshCheck);
  }
  (void)token;
}

MediaFeeds::Pumped MediaFeeds::pump(std::chrono::milliseconds frame_interval) {
  Pumped pumped;
  const auto now = std::chrono::steady_clock::now();
  for (const FrameInfo& info : store_->latest_frames()) {
    std::shared_ptr<network::VideoFeed> feed;
    Window window;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(info.window_id);
      if (it == windows_.end() || !it->second.feed) continue;  // no client has its track yet
      window = it->second;
      feed = window.feed;
    }
    const bool refresh = feed->refresh_wanted() || window.refresh_pending;
    const bool changed = info.version != window.pushed_version;
    const bool recent = window.changed_at && now - *window.changed_at < kRepeatAfterChange;
    pumped.repeating = pumped.repeating || recent;
    const bool repeat_due = window.pushed_at && now - *window.pushed_at >= (recent ? frame_interval : kIdleRepeat);
    if (!changed && !refresh && !repeat_due) continue;
    auto image = store_->latest_image(info.window_id);
    if (!image) continue;
    // Not taken: neither this picture nor an encoder's request for one is done with.
    const bool taken = feed->push_rgba(image->data, image->width, image->height);
    pumped.busy = pumped.busy || !taken;
    pumped.repeating = pumped.repeating || (taken && changed);
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(info.window_id); it != windows_.end()) {
      if (taken) {
        it->second.pushed_version = info.version;
        it->second.pushed_at = now;
        if (changed) it->second.changed_at = now;
      }
      it->second.refresh_pending = refresh && !taken;
    }
  }
  return pumped;
}

}  // namespace vantrel_host::streaming
