// One client's sending decisions on virtual time, against a scripted link that delivers what it
// is given in order at a fixed rate, and frames of a known size per quality. Every message is
// followed to its delivery, so the tests see what the client would see: which frames arrived
// whole and when, and which audio blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "streaming/client_scheduler.hpp"
#include "streaming/quality_tiers.hpp"
#include "streaming/wire_format.hpp"
#include "vantrel/core/log_capture.hpp"

namespace vantrel_host::streaming {
namespace {

using namespace std::chrono_literals;
using vantrel::async::Clock;

constexpr double kMbit = 1'000'000.0 / 8;
constexpr std::size_t kAudioBlock = kAudioHeaderSize + 960 * 8;

// Delivers the bytes handed to it in order at `rate` bytes per second; what is delivered arrives
// half a round trip later.
class ScriptedLink {
 public:
  explicit ScriptedLink(double rate) : rate_(rate) {}

  void set_rate(double rate) { rate_ = rate; }
  void advance(Clock::duration step) {
    delivered_ = std::min(static_cast<double>(submitted_), delivered_ + rate_ * std::chrono::duration<double>(step).count());
  }
  void submit(Clock::time_point now, const std::vector<network::Bytes>& messages) {
    for (const auto& m : messages) {
      submitted_ += m->size();
      in_flight_.push_back({submitted_, m, now});
    }
  }
  // Messages whose last byte has been delivered, in order.
  std::vector<network::Bytes> arrived() {
    std::vector<network::Bytes> out;
    while (!in_flight_.empty() && static_cast<double>(in_flight_.front().end) <= delivered_ + 1e-6) {
      out.push_back(in_flight_.front().message);
      in_flight_.pop_front();
    }
    return out;
  }
  network::LinkStatus status() const {
    return {submitted_, static_cast<std::uint64_t>(delivered_), std::chrono::microseconds(2000), true};
  }

 private:
  struct InFlight {
    std::uint64_t end;
    network::Bytes message;
    Clock::time_point sent;
  };
  double rate_;
  std::uint64_t submitted_ = 0;
  double delivered_ = 0;
  std::deque<InFlight> in_flight_;
};

// Windows whose frames are `bytes_at_75 * relative_jpeg_size(q)` large, published at `fps`
// (0: one frame only). Counts the encodes.
class ScriptedFrames final : public FrameSource {
 public:
  struct Window {
    std::uint64_t id;
    double bytes_at_75;
    double fps;
  };

  explicit ScriptedFrames(std::vector<Window> windows) : windows_(std::move(windows)) {}

  // Publishes what is due at `now`; true when something new was published.
  bool tick(Clock::time_point now) {
    bool published = false;
    for (const Window& w : windows_) {
      auto& state = states_[w.id];
      const bool due = state.ordinal == 0 || (w.fps > 0 && now - state.published >= std::chrono::duration<double>(1.0 / w.fps));
      if (!due) continue;
      state.info = FrameInfo{w.id, ++next_version_, ++state.ordinal};
      state.published = now;
      state.history.push_back(now);
      published_at_[state.info.version] = now;
      published = true;
    }
    return published;
  }

  std::vector<FrameInfo> latest_frames() const override {
    std::vector<FrameInfo> frames;
    for (const auto& [id, state] : states_) frames.push_back(state.info);
    std::sort(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.version < b.version; });
    return frames;
  }
  vantrel::Result<EncodedFrame> encoded(const FrameInfo& frame, int quality) override {
    if (states_.at(frame.window_id).info.version != frame.version) return vantrel::Error("replaced");
    ++encodes_[{frame.version, quality}];
    const auto size = static_cast<std::size_t>(bytes_for(frame.window_id, quality));
    std::vector<std::uint8_t> jpeg(size, 0x55);
    FrameChunkHeader header;
    header.sequence = static_cast<std::uint32_t>(frame.version);
    header.window_id = frame.window_id;
    header.timestamp_ms = frame.version;  // lets the test find the frame's publish time
    EncodedFrame encoded;
    encoded.chunks = build_frame_chunks(header, jpeg);
    for (const auto& c : encoded.chunks) encoded.bytes += c->size();
    encoded.sequence = header.sequence;
    encoded.quality = quality;
    return encoded;
  }
  double expected_bytes(std::uint64_t window_id, int quality) const override { return bytes_for(window_id, quality); }
  double frame_rate(std::uint64_t window_id) const override {
    const Window& w = window(window_id);
    return w.fps;
  }

  Clock::time_point published_at(std::uint64_t version) const { return published_at_.at(version); }
  std::map<std::pair<std::uint64_t, int>, int> encodes_;

 private:
  struct State {
    FrameInfo info;
    Clock::time_point published;
    std::vector<Clock::time_point> history;
    std::uint64_t ordinal = 0;
  };
  const Window& window(std::uint64_t id) const {
    return *std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == id; });
  }
  double bytes_for(std::uint64_t id, int quality) const {
    const double jpeg = window(id).bytes_at_75 * relative_jpeg_size(quality);
    return jpeg + std::ceil(jpeg / kChunkPayloadSize) * kFrameChunkHeaderSize;
  }
  std::vector<Window> windows_;
  std::map<std::uint64_t, State> states_;
  std::map<std::uint64_t, Clock::time_point> published_at_;
  std::uint64_t next_version_ = 0;
};

// What the client received, measured as it would be.
struct Received {
  std::vector<double> frame_delays_ms;  // publish to last chunk delivered
  std::map<std::uint64_t, std::vector<Clock::time_point>> frames_by_window;
  std::size_t partial_frames = 0;  // a frame started and then another one
  std::uint64_t audio_blocks = 0;
  std::vector<std::uint64_t> audio_positions;
  std::vector<double> audio_gaps_ms;
  std::vector<int> qualities;

  double delay_percentile(double p) const {
    if (frame_delays_ms.empty()) return 0;
    auto sorted = frame_delays_ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
  double fps(std::uint64_t window, Clock::time_point from, Clock::time_point to) const {
    auto it = frames_by_window.find(window);
    if (it == frames_by_window.end()) return 0;
    const auto n = std::count_if(it->second.begin(), it->second.end(), [&](auto t) { return t >= from && t <= to; });
    return static_cast<double>(n) / std::chrono::duration<double>(to - from).count();
  }
};

struct Session {
  ClientScheduler scheduler;
  ScriptedLink link;
  ScriptedFrames frames;
  Received received;
  Clock::time_point now;
  Clock::time_point start;
  std::uint64_t audio_position = 0;
  std::optional<Clock::time_point> last_audio;
  std::optional<std::uint64_t> receiving_frame;  // sequence of a frame partly received
  std::size_t receiving_chunks = 0;
  std::map<std::uint64_t, std::uint32_t> last_sequence;  // by window (versions start at 1)

  Session(double rate, std::vector<ScriptedFrames::Window> windows, ClientSchedulerSettings settings = {})
      : scheduler(ClientId::random(), settings, Clock::time_point{} + 1h),
        link(rate),
        frames(std::move(windows)),
        now(Clock::time_point{} + 1h),
        start(now) {}

  // Runs for `duration` with audio blocks every 20 ms (when `audio`), stepping the scheduler
  // whenever something arrived or the time it asked for has come.
  void play(Clock::duration duration, bool audio = true) {
    const auto end = now + duration;
    std::optional<Clock::time_point> next_step = now;
    Clock::time_point next_audio = now;
    while (now < end) {
      bool wake = frames.tick(now);
      if (audio && now >= next_audio) {
        auto block = build_audio_message(audio_position, 960, std::vector<std::uint8_t>(960 * 8, 0));
        audio_position += 960;
        scheduler.queue_audio(block);
        next_audio += 20ms;
        wake = true;
      }
      if (wake || (next_step && now >= *next_step)) {
        auto step = scheduler.step(now, link.status(), frames);
        link.submit(now, step.messages);
        next_step = step.wait ? std::optional(now + *step.wait) : std::nullopt;
        received.qualities.push_back(scheduler.quality());
      }
      now += 1ms;
      link.advance(1ms);
      for (const auto& message : link.arrived()) receive(*message);
    }
  }

  void receive(const std::vector<std::uint8_t>& message) {
    if (auto audio = parse_audio_header(message)) {
      ++received.audio_blocks;
      received.audio_positions.push_back(audio->position);
      if (last_audio) received.audio_gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - *last_audio).count());
      last_audio = now;
      return;
    }
    auto chunk = parse_frame_chunk_header(message);
    ASSERT_TRUE(chunk);
    if (receiving_frame && *receiving_frame != chunk->sequence) ++received.partial_frames;
    if (!receiving_frame || *receiving_frame != chunk->sequence) receiving_chunks = 0;
    receiving_frame = chunk->sequence;
    ASSERT_EQ(chunk->chunk_index, receiving_chunks) << "chunks out of order";
    if (++receiving_chunks == chunk->chunk_count) {
      receiving_frame.reset();
      auto& last = last_sequence[chunk->window_id];
      EXPECT_GT(chunk->sequence, last) << "a window's frame sequence numbers only grow";
      last = chunk->sequence;
      const auto published = frames.published_at(chunk->timestamp_ms);
      received.frame_delays_ms.push_back(std::chrono::duration<double, std::milli>(now - published).count());
      received.frames_by_window[chunk->window_id].push_back(now);
    }
  }
};

TEST(ClientScheduler, DelayStaysBoundedAndAudioGoesFirstAtEveryRate) {
  struct Case {
    double mbit;
    double max_p95_ms;
    double min_fps;
    bool all_audio;
  };
  // A 1280x800 window whose frames are 80 KB at quality 75, changing 30 times a second.
  for (const Case& c : std::vector<Case>{{30, 120, 25, true}, {8, 250, 10, true}, {2, 500, 3, false}}) {
    SCOPED_TRACE(std::to_string(c.mbit) + " Mbit/s");
    vantrel::log::ScopedCapture log("warn");
    Session run(c.mbit * kMbit, {{1, 80'000, 30}});
    run.play(2s);  // the link is measured, the quality settles
    const auto from = run.now;
    const std::size_t delays_before = run.received.frame_delays_ms.size();
    const std::uint64_t audio_before = run.received.audio_blocks;
    run.received.audio_gaps_ms.clear();
    run.play(10s);
    std::vector<double> delays(run.received.frame_delays_ms.begin() + static_cast<long>(delays_before),
                               run.received.frame_delays_ms.end());
    Received later;
    later.frame_delays_ms = delays;
    EXPECT_LE(later.delay_percentile(0.95), c.max_p95_ms);
    EXPECT_GE(run.received.fps(1, from, run.now), c.min_fps);
    EXPECT_EQ(run.received.partial_frames, 0u);
    const std::uint64_t audio = run.received.audio_blocks - audio_before;
    if (c.all_audio) {
      EXPECT_GE(audio, 499u);
      EXPECT_LE(*std::max_element(run.received.audio_gaps_ms.begin(), run.received.audio_gaps_ms.end()), 60.0);
      EXPECT_EQ(log.sink().count("dropping whole audio blocks"), 0u);
    } else {
      // Too slow for the raw audio: whole blocks are dropped, said once, some still go, and the
      // picture gets most of the link.
      EXPECT_LT(audio, 150u);
      EXPECT_GT(audio, 20u);
      EXPECT_EQ(log.sink().count("dropping whole audio blocks"), 1u);
    }
  }
}

TEST(ClientScheduler, QualityFollowsTheLinkAndStaysPutWithoutAdaptation) {
  struct Case {
    double mbit;
    bool adaptive;
    int expected_quality;
  };
  for (const Case& c : std::vector<Case>{{100, true, 90}, {30, true, 75}, {8, true, 30}, {8, false, 75}}) {
    SCOPED_TRACE(std::to_string(c.mbit) + " Mbit/s, adaptive " + std::to_string(c.adaptive));
    ClientSchedulerSettings settings;
    settings.adaptive_quality = c.adaptive;
    Session run(c.mbit * kMbit, {{1, 80'000, 30}}, settings);
    run.play(8s);
    EXPECT_EQ(run.scheduler.quality(), c.expected_quality);
    auto stats = run.scheduler.statistics(run.now);
    ASSERT_TRUE(stats.estimated_kbps);
    EXPECT_NEAR(*stats.estimated_kbps, c.mbit * 1000, c.mbit * 1000 * 0.1);
  }
}

TEST(ClientScheduler, AStillWindowIsSentOnce) {
  Session run(8 * kMbit, {{1, 80'000, 0}, {2, 20'000, 0}});
  run.play(3s, /*audio=*/false);
  EXPECT_EQ(run.received.frames_by_window[1].size(), 1u);
  EXPECT_EQ(run.received.frames_by_window[2].size(), 1u);
  EXPECT_EQ(run.link.status().submitted_bytes, run.link.status().delivered_bytes);
  const auto sent = run.link.status().submitted_bytes;
  run.play(3s, /*audio=*/false);
  EXPECT_EQ(run.link.status().submitted_bytes, sent) << "nothing more while nothing changes";
}

TEST(ClientScheduler, WindowsTakeTurnsAndEachOnesSequenceNumbersGrow) {
  // Two windows changing at the same rate, on a link that cannot carry both at full rate.
  Session run(4 * kMbit, {{1, 60'000, 30}, {2, 30'000, 30}});
  run.play(4s, /*audio=*/false);
  const auto stats = run.scheduler.statistics(run.now);
  EXPECT_GT(stats.frames_skipped, 0u);
  EXPECT_EQ(run.received.partial_frames, 0u);
  EXPECT_GT(run.received.frames_by_window[1].size(), 10u);
  EXPECT_GT(run.received.frames_by_window[2].size(), 10u);
}

TEST(ClientScheduler, AStalledClientGetsNothingMoreAndRecovers) {
  Session run(8 * kMbit, {{1, 80'000, 30}});
  run.play(2s);
  run.link.set_rate(0);
  run.play(5s);
  const auto backlog = run.link.status().submitted_bytes - run.link.status().delivered_bytes;
  EXPECT_LT(backlog, 512u * 1024) << "what a stalled client can pin stays small";
  run.link.set_rate(8 * kMbit);
  const auto frames_before = run.received.frame_delays_ms.size();
  run.play(3s);
  EXPECT_GT(run.received.frame_delays_ms.size(), frames_before + 10);
}

}  // namespace
}  // namespace vantrel_host::streaming
