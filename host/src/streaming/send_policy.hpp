// What one client's link may carry next, from its estimated capacity and backlog:
// - video: a whole frame is taken only when what is queued for the client, the frame included,
//   drains within the latency budget (or when almost nothing is queued: at least one frame
//   always goes), and only as fast as the video's share of the rate allows;
// - now and then, while frames are held back, the video may use more than the estimate for a
//   moment (a probe): a link that carries more shows it, and a low estimate recovers within
//   seconds (a probe that found more is followed by a bigger one at once);
// - audio goes whole unless the link has shown, for a while, that it carries clearly less than
//   the audio needs: then blocks are dropped whole (never parts of one) so that the audio takes a
//   small share and the picture the rest, and every few seconds all of the audio is tried again;
//   a try that leaves no queue behind means the link has recovered;
// - an extra frame (a still window's refresh) goes only when the link has room for it;
// - a taken frame's chunks are handed to the connection while the backlog is within a short
//   window beyond the link's round trip.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

using vantrel::async::Clock;

// Bytes per second of the raw audio stream: 48 kHz, two channels of 32-bit samples.
inline constexpr double kRawAudioRate = 48000.0 * 2 * 4;
// One 20 ms audio block as sent, header included, and the rate of them.
inline constexpr double kAudioBlockBytes = 17 + 960 * 2 * 4;
inline constexpr double kAudioMessageRate = kAudioBlockBytes * 50;

struct SendPolicySettings {
  // What may be queued for a client, in time at its rate, beyond its round trip.
  std::chrono::milliseconds latency_budget{100};
  // The part of the estimated rate that audio and video together aim at; the rest keeps the
  // link's queues short.
  double utilisation = 0.9;
  // A probe: the video may use this many times the estimate for `probe_span` (at least two
  // round trips), every `probe_interval` while frames are held back; after a probe that found
  // more, the next one comes at once with a larger gain, up to `max_probe_gain`.
  double probe_gain = 1.25;
  double max_probe_gain = 2.0;
  std::chrono::milliseconds probe_span{200};
  std::chrono::milliseconds probe_interval{2000};
  // Audio is cut only when the link has been measured this long and carries less than this part
  // of what the audio needs.
  std::chrono::milliseconds audio_evidence{1000};
  double audio_shortfall = 0.9;
  // On a link too slow for all the audio, the audio cannot be listened to whatever share it
  // gets: it keeps this part of the usable rate (enough to show that it is there), and the
  // picture, which still works at a few frames a second, gets the rest.
  double limited_audio_share = 0.15;
  // How soon all of the audio is tried again on such a link, doubling after each failed try up
  // to the maximum, and for how long (at least four round trips).
  std::chrono::milliseconds audio_retry{4000};
  std::chrono::milliseconds max_audio_retry{30000};
  std::chrono::milliseconds audio_try_span{500};
  // How far ahead of the link chunks are handed to the connection, in time at its rate, beyond
  // one round trip, and at least this many bytes.
  std::chrono::milliseconds handover_ahead{30};
  std::uint64_t handover_floor = 16 * 1024;
  // A still window's sharp refresh is sent only when the link carries it beside all the audio
  // within this time: it must not hold the link for long when the window changes again.
  std::chrono::milliseconds refresh_span{1000};
  // The rate assumed until the link has been measured.
  double initial_rate = 1'250'000;
};

// A bucket of byte credits filled at a rate up to a depth. A take may overdraw it; nothing more
// is allowed until it is positive again.
class TokenBucket {
 public:
  void configure(double rate, double depth) {
    rate_ = rate;
    depth_ = depth;
    if (tokens_ > depth_) tokens_ = depth_;
  }
  void refill(Clock::time_point now);
  bool available() const { return tokens_ >= 0; }
  bool can_take(double bytes) const { return tokens_ >= bytes; }
  void take(double bytes) { tokens_ -= bytes; }
  double tokens() const { return tokens_; }
  // When the bucket is positive again at the current rate; nothing when it never will be.
  std::optional<Clock::duration> time_until_available() const;

 private:
  double rate_ = 0;
  double depth_ = 0;
  double tokens_ = 0;
  std::optional<Clock::time_point> last_;
};

// What the policy knows of the link at a step (from `LinkEstimator`).
struct LinkView {
  std::optional<double> capacity;  // bytes per second, from samples of a full link
  double floor = 0;                // the link carried at least this lately
  std::chrono::microseconds min_rtt{0};
  std::optional<Clock::time_point> measured_since;
  std::uint64_t backlog = 0;
};

class SendPolicy {
 public:
  explicit SendPolicy(SendPolicySettings settings = {}) : settings_(settings) {}

  // The link as last estimated; `audio_rate` is what the audio has used lately (bytes/s);
  // `held_back` says whether frames were waiting for the video budget lately.
  void update(Clock::time_point now, const LinkView& link, double audio_rate, bool held_back);

  // The rate the link is taken to carry (bytes/s), and whether it was measured (seen full, or
  // carrying more than the first guess).
  double rate() const { return rate_; }
  bool measured() const { return measured_; }
  // What the video may use on average, bytes per second, without probing.
  double video_rate() const { return video_rate_; }
  bool probing() const { return gain_ > 1; }

  // Audio: how much of it may go, and whether the link has shown it cannot carry it all.
  bool audio_limited() const { return audio_limited_; }
  std::optional<double> audio_cap() const { return audio_cap_; }
  std::uint64_t stall_backlog() const { return stall_backlog_; }
  // True once after all of the audio went through without a queue building: the link carries
  // more than its estimate says, which should be measured again.
  bool take_audio_recovered() { return std::exchange(audio_recovered_, false); }

  // Whether a frame of `bytes` may be taken now with `backlog` bytes queued for the client.
  bool admits_frame(std::uint64_t bytes, std::uint64_t backlog) const;
  // Whether an extra frame of `bytes` (a refresh, which nothing waits for) may be taken now with
  // `backlog` bytes queued: the queue is within its latency budget, the video budget allows a
  // frame, what the link is known to carry beside the audio carries it within `refresh_span`,
  // and neither a probe nor a try of all the audio is under way.
  bool has_room(std::uint64_t bytes, std::uint64_t backlog) const;
  void frame_taken(std::uint64_t bytes) { video_bucket_.take(static_cast<double>(bytes)); }
  // When the video budget allows a frame again, if it is what holds frames back.
  std::optional<Clock::duration> video_wait() const { return video_bucket_.time_until_available(); }

  // Whether more of a taken frame's chunks may be handed over with `backlog` queued.
  bool admits_handover(std::uint64_t backlog) const { return backlog < handover_window_; }

  // What counts as an empty queue: a frame always goes then, whatever its size.
  std::uint64_t idle_backlog() const { return idle_backlog_; }
  std::uint64_t frame_budget() const { return frame_budget_; }

 private:
  void update_probe(Clock::time_point now, const LinkView& link, bool held_back);
  void update_audio(Clock::time_point now, const LinkView& link);

  SendPolicySettings settings_;
  double rate_ = 0;
  bool measured_ = false;
  double video_rate_ = 0;
  double refresh_rate_ = 0;  // what an extra frame may count on, bytes per second
  std::uint64_t frame_budget_ = 0;
  std::uint64_t idle_backlog_ = 0;
  std::uint64_t handover_window_ = 0;
  std::uint64_t stall_backlog_ = 0;
  TokenBucket video_bucket_;

  // Probing.
  double gain_ = 1;
  double next_gain_ = 0;  // 0: the usual probe gain
  std::optional<Clock::time_point> probe_until_;
  std::optional<Clock::time_point> next_probe_;
  std::optional<Clock::time_point> held_back_at_;
  double rate_before_probe_ = 0;

  // Audio.
  bool audio_limited_ = false;
  std::optional<double> audio_cap_;
  std::optional<Clock::time_point> audio_try_until_;
  Clock::time_point next_audio_try_{};
  std::chrono::milliseconds audio_retry_{0};
  std::uint64_t audio_try_backlog_ = 0;  // the most queued during a try
  bool audio_recovered_ = false;
};

}  // namespace vantrel_host::streaming
