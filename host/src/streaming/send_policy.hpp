// What one client's link may carry next, from its estimated rate and backlog:
// - video: a whole frame is taken only when what is queued for the client, the frame included,
//   drains within the latency budget (or when almost nothing is queued: at least one frame
//   always goes), and only as fast as the video's share of the rate allows;
// - audio goes first and whole: on a link that cannot carry all of it, blocks are dropped
//   (never parts of one) so that the audio takes at most a small share and the video the rest;
// - a taken frame's chunks are handed to the connection while the backlog is within a short
//   window, so that an audio block never waits behind more than that.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

using vantrel::async::Clock;

// Bytes per second of the raw audio stream: 48 kHz, two channels of 32-bit samples.
inline constexpr double kRawAudioRate = 48000.0 * 2 * 4;

struct SendPolicySettings {
  // What may be queued for a client, in time at its rate.
  std::chrono::milliseconds latency_budget{100};
  // The part of the estimated rate that audio and video together aim at; the rest keeps the
  // link's queues short.
  double utilisation = 0.9;
  // On a link too slow for all the audio, the audio cannot be listened to whatever share it
  // gets: it keeps this part of the usable rate (enough to show that it is there), and the
  // picture, which still works at a few frames a second, gets the rest.
  double limited_audio_share = 0.15;
  // Audio blocks that may go out at once after a pause.
  double audio_burst_blocks = 3;
  // How far ahead of the link chunks are handed to the connection, in time at its rate, beyond
  // one round trip, and at least this many bytes.
  std::chrono::milliseconds handover_ahead{30};
  std::uint64_t handover_floor = 16 * 1024;
  // The rate assumed until the first measurement.
  double initial_rate = 1'000'000;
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

class SendPolicy {
 public:
  explicit SendPolicy(SendPolicySettings settings = {}) : settings_(settings) {}

  // The link as last estimated; `audio_rate` is what the audio has used lately (bytes/s).
  void update(Clock::time_point now, std::optional<double> rate, std::chrono::microseconds min_rtt,
              double audio_rate);

  double rate() const { return rate_; }
  bool measured() const { return measured_; }
  // What the video may use on average, bytes per second.
  double video_rate() const { return video_rate_; }
  // Whether the audio cannot all go on this link (blocks are being shed).
  bool audio_limited() const { return audio_cap_.has_value(); }

  // Whether a frame of `bytes` may be taken now with `backlog` bytes queued for the client.
  bool admits_frame(std::uint64_t bytes, std::uint64_t backlog) const;
  void frame_taken(std::uint64_t bytes) { video_bucket_.take(static_cast<double>(bytes)); }
  // When the video budget allows a frame again, if it is what holds frames back.
  std::optional<Clock::duration> video_wait() const { return video_bucket_.time_until_available(); }

  // Whether an audio block goes (true) or is dropped whole (false).
  bool admits_audio(std::uint64_t bytes, std::uint64_t backlog);

  // Whether more of a taken frame's chunks may be handed over with `backlog` queued.
  bool admits_handover(std::uint64_t backlog) const { return backlog < handover_window_; }

  // What counts as an empty queue: a frame always goes then, whatever its size.
  std::uint64_t idle_backlog() const { return idle_backlog_; }
  std::uint64_t frame_budget() const { return frame_budget_; }

 private:
  SendPolicySettings settings_;
  double rate_ = 0;
  bool measured_ = false;
  double video_rate_ = 0;
  std::optional<double> audio_cap_;
  std::uint64_t frame_budget_ = 0;
  std::uint64_t idle_backlog_ = 0;
  std::uint64_t handover_window_ = 0;
  std::uint64_t stall_backlog_ = 0;
  TokenBucket video_bucket_;
  TokenBucket audio_bucket_;
};

}  // namespace vantrel_host::streaming
