#include "streaming/send_policy.hpp"

#include <algorithm>

namespace vantrel_host::streaming {
namespace {

constexpr double kAudioBlockBytes = 17 + 960 * 2 * 4;
// A rate below this is a stalled link; the floor keeps the arithmetic finite.
constexpr double kMinimumRate = 1000;

double seconds(std::chrono::microseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void TokenBucket::refill(Clock::time_point now) {
  if (last_ && now > *last_) {
    tokens_ = std::min(depth_, tokens_ + rate_ * std::chrono::duration<double>(now - *last_).count());
  }
  last_ = now;
}

std::optional<Clock::duration> TokenBucket::time_until_available() const {
  if (tokens_ >= 0) return Clock::duration::zero();
  if (rate_ <= 0) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_)) +
         std::chrono::microseconds(1);
}

void SendPolicy::update(Clock::time_point now, std::optional<double> rate, std::chrono::microseconds min_rtt,
                        double audio_rate) {
  measured_ = rate.has_value();
  rate_ = std::max(rate.value_or(settings_.initial_rate), kMinimumRate);
  const double usable = rate_ * settings_.utilisation;
  const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(settings_.latency_budget) + min_rtt;
  const auto ahead = std::chrono::duration_cast<std::chrono::microseconds>(settings_.handover_ahead) + min_rtt;

  frame_budget_ = static_cast<std::uint64_t>(rate_ * seconds(budget));
  idle_backlog_ = static_cast<std::uint64_t>(std::max(2 * kAudioBlockBytes, rate_ * 0.02));
  handover_window_ =
      std::max(settings_.handover_floor, static_cast<std::uint64_t>(rate_ * seconds(ahead)));
  // A backlog of this much no longer drains in any useful time: the link has stalled.
  stall_backlog_ = std::max<std::uint64_t>(frame_budget_ * 4, 64 * 1024);

  // Audio goes whole whenever the link can carry it; below that it sheds blocks down to its
  // share.
  if (measured_ && usable < kRawAudioRate) {
    audio_cap_ = usable * settings_.limited_audio_share;
  } else {
    audio_cap_.reset();
  }
  audio_bucket_.configure(audio_cap_.value_or(0), settings_.audio_burst_blocks * kAudioBlockBytes);
  audio_bucket_.refill(now);

  video_rate_ = std::max(usable - audio_rate, rate_ * 0.05);
  video_bucket_.configure(video_rate_, std::max(video_rate_ * 0.1, 16.0 * 1024));
  video_bucket_.refill(now);
}

bool SendPolicy::admits_frame(std::uint64_t bytes, std::uint64_t backlog) const {
  if (!video_bucket_.available()) return false;
  return backlog <= idle_backlog_ || backlog + bytes <= frame_budget_;
}

bool SendPolicy::admits_audio(std::uint64_t bytes, std::uint64_t backlog) {
  if (backlog > stall_backlog_) return false;
  if (!audio_cap_) return true;
  if (!audio_bucket_.can_take(static_cast<double>(bytes))) return false;
  audio_bucket_.take(static_cast<double>(bytes));
  return true;
}

}  // namespace vantrel_host::streaming
