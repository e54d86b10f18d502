// The media pump: each window's new picture goes to its feed, a picture the feed could not take
// (its buffers all being encoded) is pushed again within milliseconds, and a still picture is
// repeated at the frame rate for a while (the screen encoder refines it from the repeats).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <thread>

#include "streaming/media_feeds.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vantrel_host;
using streaming::CapturedFrame;
using streaming::FrameQualitySettings;
using streaming::FrameStore;
using streaming::MediaFeeds;

// A feed that refuses the first `busy` pictures and records the ones it takes.
class ScriptedFeed final : public network::VideoFeed {
 public:
  ScriptedFeed(std::uint64_t id, int busy) : id_(id), busy_(busy) {}
  std::uint64_t window_id() const override { return id_; }
  bool push_rgba(std::span<const std::uint8_t> rgba, std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    ++tries_;
    if (busy_ > 0) {
      --busy_;
      return false;
    }
    taken_.push_back(rgba.empty() ? 0 : rgba[0]);
    return true;
  }
  bool refresh_wanted() override { return refresh_.exchange(false); }
  void ask_for_refresh() { refresh_.store(true); }
  void set_busy(int busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
  }
  std::vector<std::uint8_t> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  int tries() {
    std::lock_guard lock(mutex_);
    return tries_;
  }

 private:
  std::uint64_t id_;
  std::mutex mutex_;
  int busy_;
  int tries_ = 0;
  std::vector<std::uint8_t> taken_;
  std::atomic<bool> refresh_{false};
};

class ScriptedFactory final : public network::PeerConnectionFactory {
 public:
  explicit ScriptedFactory(int busy) : busy_(busy) {}
  const Options& options() const override { return options_; }
  std::shared_ptr<network::VideoFeed> create_video_feed(std::uint64_t window_id) override {
    feed = std::make_shared<ScriptedFeed>(window_id, busy_);
    return feed;
  }
  std::shared_ptr<network::AudioFeed> create_audio_feed() override { return nullptr; }
  std::shared_ptr<ScriptedFeed> feed;

 private:
  Options options_;
  int busy_;
};

CapturedFrame picture(std::uint8_t value) { return CapturedFrame{std::vector<std::uint8_t>(16, value), 5, 2, 2, 0}; }

template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(MediaPump, APictureTheFeedCouldNotTakeIsPushedAgainSoon) {
  vantrel::log::ScopedCapture log("off");
  vantrel::async::Runtime runtime{1};
  auto clock = std::make_shared<vantrel::async::RealClock>();
  auto store = std::make_shared<FrameStore>(FrameQualitySettings{}, clock);
  store->set_windows({5});
  auto factory = std::make_shared<ScriptedFactory>(/*busy=*/3);
  auto feeds = std::make_shared<MediaFeeds>(factory, store, 30);
  auto tasks = std::make_shared<vantrel::async::TaskCounter>();
  feeds->start(runtime.executor(), vantrel::async::TaskCounter::start(tasks));
  feeds->video(5);
  feeds->set_media_clients(1);

  // Refused three times, taken well before the pump's idle look (100 ms) would come round.
  store->publish(picture(1));
  EXPECT_TRUE(within(60ms, [&] { return factory->feed->taken() == std::vector<std::uint8_t>{1}; }))
      << factory->feed->tries() << " tries";
  EXPECT_EQ(factory->feed->tries(), 4);

  // Repeated at about the frame rate (30 a second) while it stands still.
  std::this_thread::sleep_for(300ms);
  const auto repeats = factory->feed->taken();
  EXPECT_GE(repeats.size(), 5u);
  EXPECT_LE(repeats.size(), 12u);
  EXPECT_TRUE(std::all_of(repeats.begin(), repeats.end(), [](auto v) { return v == 1; }));
  // A newer picture replaces the one still waiting.
  factory->feed->set_busy(1);
  store->publish(picture(2));
  store->publish(picture(3));
  EXPECT_TRUE(within(200ms, [&] {
    const auto taken = factory->feed->taken();
    return !taken.empty() && taken.back() == 3;
  }));

  feeds->stop();
  runtime.block_on(tasks->wait_idle());
}

}  // namespace
