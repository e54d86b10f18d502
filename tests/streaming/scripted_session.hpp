// One client's sending decisions on virtual time (1 ms steps), against a scripted link and
// frames of a known size per quality. Every message is followed to its delivery, so the tests
// see what the client would see: which frames arrived whole and when, and which audio blocks.
//
// The link, per direction: messages are cut into packets of 1200 bytes that cross a bottleneck
// of `rate` bytes per second in order (its queue is unbounded), then a one-way delay. A packet
// may be lost (seeded, so runs repeat): the receiver's reports of the gap reach the sender half a
// round trip later and the packet is sent again, so it arrives a round trip late and everything
// behind it waits (ordered, reliable delivery). The sender learns of what arrived from
// acknowledgements another half round trip later (selective ones: what arrived behind a lost
// packet counts as delivered); its round-trip samples are the time from handing a packet over to
// its acknowledgement, as the data channel's meter measures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "streaming/client_scheduler.hpp"
#include "streaming/quality_tiers.hpp"
#include "streaming/wire_format.hpp"

namespace vantrel_host::streaming::testing {

using namespace std::chrono_literals;
using vantrel::async::Clock;

inline constexpr double kMbit = 1'000'000.0 / 8;

struct LinkScript {
  double rate = 8 * kMbit;  // bytes per second
  Clock::duration rtt = 0ms;
  double loss = 0;  // per packet
  unsigned seed = 1;
};

class ScriptedLink {
 public:
  static constexpr std::uint32_t kPacketBytes = 1200;

  explicit ScriptedLink(LinkScript script) : script_(script), random_(script.seed) {}

  void set_rate(double rate) { script_.rate = rate; }
  const LinkScript& script() const { return script_; }

  void submit(Clock::time_point now, const std::vector<network::Bytes>& messages) {
    for (const auto& m : messages) {
      for (std::size_t left = m->size(); left > 0;) {
        const auto bytes = static_cast<std::uint32_t>(std::min<std::size_t>(left, kPacketBytes));
        left -= bytes;
        submitted_ += bytes;
        queue_.push_back({submitted_, bytes, now});
      }
      messages_.push_back({submitted_, m});
    }
  }

  // Moves the link on to `now`, by `step`.
  void advance(Clock::time_point now, Clock::duration step) {
    credit_ += script_.rate * std::chrono::duration<double>(step).count();
    const Clock::duration one_way = script_.rtt / 2;
    while (!queue_.empty() && credit_ >= queue_.front().bytes) {
      Packet p = queue_.front();
      queue_.pop_front();
      credit_ -= p.bytes;
      p.lost = script_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < script_.loss;
      Clock::time_point arrives = now + one_way;
      if (p.lost) {
        // The gap is reported by the packets behind it; the resend crosses once more.
        arrives += script_.rtt + 2ms;
        resends_.push_back({now + script_.rtt + 2ms, p.bytes});
      }
      cumulative_arrival_ = std::max(cumulative_arrival_, arrives);
      p.arrived_at = cumulative_arrival_;
      // Acknowledged on its own arrival (selectively, when a lost one is ahead of it).
      p.acknowledged_at = arrives + one_way;
      flight_.push_back(p);
      acknowledgements_.emplace(p.acknowledged_at, p);
    }
    if (queue_.empty()) credit_ = std::min(credit_, static_cast<double>(kPacketBytes));
    while (!resends_.empty() && resends_.front().first <= now) {
      retransmitted_ += resends_.front().second;
      resends_.pop_front();
    }
    for (const Packet& p : flight_) {
      if (p.arrived_at > now) break;
      arrived_ = std::max(arrived_, p.end);
    }
    while (!flight_.empty() && flight_.front().arrived_at <= now) flight_.pop_front();
    while (!acknowledgements_.empty() && acknowledgements_.begin()->first <= now) {
      const Packet& p = acknowledgements_.begin()->second;
      delivered_ += p.bytes;
      delivered_at_ = p.acknowledged_at;
      if (!p.lost) rtt_ = std::chrono::duration_cast<std::chrono::microseconds>(p.acknowledged_at - p.submitted_at);
      acknowledgements_.erase(acknowledgements_.begin());
    }
  }

  // Messages whose last byte has arrived at the client (in order).
  std::vector<network::Bytes> arrived() {
    std::vector<network::Bytes> out;
    while (!messages_.empty() && messages_.front().first <= arrived_) {
      out.push_back(messages_.front().second);
      messages_.pop_front();
    }
    return out;
  }

  network::LinkStatus status() const {
    network::LinkStatus status;
    status.submitted_bytes = submitted_;
    status.delivered_bytes = delivered_;
    status.rtt = std::max(rtt_, std::chrono::microseconds(rtt_.count() > 0 ? 1 : 0));
    status.acknowledged = true;
    status.retransmitted_bytes = retransmitted_;
    status.delivered_at = delivered_at_;
    return status;
  }

 private:
  struct Packet {
    std::uint64_t end;
    std::uint32_t bytes;
    Clock::time_point submitted_at;
    Clock::time_point arrived_at{};
    Clock::time_point acknowledged_at{};
    bool lost = false;
  };
  LinkScript script_;
  std::mt19937 random_;
  std::uint64_t submitted_ = 0;
  std::uint64_t arrived_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t retransmitted_ = 0;
  std::chrono::microseconds rtt_{0};
  Clock::time_point delivered_at_{};
  double credit_ = 0;
  Clock::time_point cumulative_arrival_{};
  std::deque<Packet> queue_;
  std::deque<Packet> flight_;  // crossed the bottleneck, not yet arrived in order
  std::multimap<Clock::time_point, Packet> acknowledgements_;
  std::deque<std::pair<Clock::time_point, std::uint32_t>> resends_;
  std::deque<std::pair<std::uint64_t, network::Bytes>> messages_;
};

// Windows whose frames are `bytes_at_75 * relative_jpeg_size(q)` large, published at `fps`
// (0: one frame only, a still window). Counts the encodes.
class ScriptedFrames final : public FrameSource {
 public:
  struct Window {
    std::uint64_t id;
    double bytes_at_75;
    double fps;
  };

  explicit ScriptedFrames(std::vector<Window> windows) : windows_(std::move(windows)) {}

  void set_fps(std::uint64_t id, double fps) { window(id).fps = fps; }

  // Publishes what is due at `now`; true when something new was published.
  bool tick(Clock::time_point now) {
    bool published = false;
    for (const Window& w : windows_) {
      auto& state = states_[w.id];
      const bool due = state.ordinal == 0 || (w.fps > 0 && now - state.published >= std::chrono::duration<double>(1.0 / w.fps));
      if (!due) continue;
      state.info = FrameInfo{w.id, ++next_version_, ++state.ordinal, now};
      state.published = now;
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
  // Frame n is sent as sequence 2n, its refresh as 2n + 1: newer than the frame, older than the
  // next.
  vantrel::Result<EncodedFrame> encoded(const FrameInfo& frame, int quality) override {
    return encode(frame, quality, false);
  }
  vantrel::Result<EncodedFrame> refreshed(const FrameInfo& frame, int quality) override {
    return encode(frame, quality, true);
  }
  double expected_bytes(std::uint64_t window_id, int quality) const override { return bytes_for(window_id, quality); }
  double frame_rate(std::uint64_t window_id) const override { return window(window_id).fps; }

  Clock::time_point published_at(std::uint64_t version) const { return published_at_.at(version); }
  std::map<std::pair<std::uint64_t, int>, int> encodes_;
  std::map<std::pair<std::uint64_t, int>, int> refreshes_;

 private:
  vantrel::Result<EncodedFrame> encode(const FrameInfo& frame, int quality, bool refresh) {
    if (states_.at(frame.window_id).info.version != frame.version) return vantrel::Error("replaced");
    ++(refresh ? refreshes_ : encodes_)[{frame.version, quality}];
    const auto size = static_cast<std::size_t>(bytes_for(frame.window_id, quality));
    std::vector<std::uint8_t> jpeg(size, refresh ? 0x66 : 0x55);
    FrameChunkHeader header;
    header.sequence = static_cast<std::uint32_t>(2 * frame.version + (refresh ? 1 : 0));
    header.window_id = frame.window_id;
    header.timestamp_ms = frame.version;  // lets the test find the frame's publish time
    EncodedFrame encoded;
    encoded.chunks = build_frame_chunks(header, jpeg);
    for (const auto& c : encoded.chunks) encoded.bytes += c->size();
    encoded.sequence = header.sequence;
    encoded.quality = quality;
    encoded.quality_asked = quality;
    return encoded;
  }

  struct State {
    FrameInfo info;
    Clock::time_point published;
    std::uint64_t ordinal = 0;
  };
  Window& window(std::uint64_t id) {
    return *std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == id; });
  }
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
  std::vector<std::pair<Clock::time_point, double>> frame_delays_ms;  // at arrival: publish to last chunk
  std::map<std::uint64_t, std::vector<Clock::time_point>> frames_by_window;
  std::map<std::uint64_t, std::vector<Clock::time_point>> refreshes_by_window;  // sharp repeats
  std::size_t partial_frames = 0;  // a frame started and then another one
  std::vector<std::pair<Clock::time_point, std::uint64_t>> audio;  // arrival, position
  std::vector<int> qualities;

  double delay_percentile(double p, Clock::time_point from) const {
    std::vector<double> sorted;
    for (const auto& [at, delay] : frame_delays_ms) {
      if (at >= from) sorted.push_back(delay);
    }
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
  double fps(std::uint64_t window, Clock::time_point from, Clock::time_point to) const {
    auto it = frames_by_window.find(window);
    if (it == frames_by_window.end()) return 0;
    const auto n = std::count_if(it->second.begin(), it->second.end(), [&](auto t) { return t >= from && t <= to; });
    return static_cast<double>(n) / std::chrono::duration<double>(to - from).count();
  }
  std::uint64_t audio_blocks(Clock::time_point from) const {
    return static_cast<std::uint64_t>(
        std::count_if(audio.begin(), audio.end(), [&](const auto& a) { return a.first >= from; }));
  }
  // Blocks missing between the first and the last received (positions that jumped).
  std::uint64_t audio_position_gaps() const {
    std::uint64_t gaps = 0;
    for (std::size_t i = 1; i < audio.size(); ++i) {
      if (audio[i].second != audio[i - 1].second + 960) gaps += (audio[i].second - audio[i - 1].second) / 960 - 1;
    }
    return gaps;
  }
  double longest_audio_gap_ms(Clock::time_point from) const {
    double longest = 0;
    for (std::size_t i = 1; i < audio.size(); ++i) {
      if (audio[i - 1].first < from) continue;
      longest = std::max(longest, std::chrono::duration<double, std::milli>(audio[i].first - audio[i - 1].first).count());
    }
    return longest;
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
  std::optional<std::uint64_t> receiving_frame;  // sequence of a frame partly received
  std::size_t receiving_chunks = 0;
  std::map<std::uint64_t, std::uint32_t> last_sequence;  // by window (versions start at 1)
  // The client's estimate at the end of every second played (kbit/s; 0 before the first).
  std::vector<double> estimates_kbps;

  Session(LinkScript script, std::vector<ScriptedFrames::Window> windows, ClientSchedulerSettings settings = {})
      : scheduler(ClientId::random(), settings, Clock::time_point{} + 1h),
        link(script),
        frames(std::move(windows)),
        now(Clock::time_point{} + 1h),
        start(now) {}
  Session(double rate, std::vector<ScriptedFrames::Window> windows, ClientSchedulerSettings settings = {})
      : Session(LinkScript{.rate = rate}, std::move(windows), settings) {}

  // Runs for `duration` with audio blocks every 20 ms (when `audio`), handed over the moment they
  // come (or dropped) as the client's stream does, and steps the scheduler whenever something
  // arrived or the time it asked for has come.
  void play(Clock::duration duration, bool audio = true) {
    const auto end = now + duration;
    std::optional<Clock::time_point> next_step = now;
    Clock::time_point next_audio = now;
    auto next_second = now + 1s;
    while (now < end) {
      bool wake = frames.tick(now);
      if (audio && now >= next_audio) {
        auto block = build_audio_message(audio_position, 960, std::vector<std::uint8_t>(960 * 8, 0));
        audio_position += 960;
        if (scheduler.audio_gate()->admit(now, block->size(), link.status().backlog())) link.submit(now, {block});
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
      link.advance(now, 1ms);
      for (const auto& message : link.arrived()) receive(*message);
      if (now >= next_second) {
        next_second += 1s;
        estimates_kbps.push_back(scheduler.statistics(now).estimated_kbps.value_or(0));
      }
    }
  }

  void receive(const std::vector<std::uint8_t>& message) {
    if (auto audio = parse_audio_header(message)) {
      received.audio.emplace_back(now, audio->position);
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
      if (chunk->sequence % 2 == 1) {
        received.refreshes_by_window[chunk->window_id].push_back(now);
        return;
      }
      const auto published = frames.published_at(chunk->timestamp_ms);
      received.frame_delays_ms.emplace_back(now, std::chrono::duration<double, std::milli>(now - published).count());
      received.frames_by_window[chunk->window_id].push_back(now);
    }
  }
};

}  // namespace vantrel_host::streaming::testing
