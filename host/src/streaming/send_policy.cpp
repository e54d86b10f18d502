#include "streaming/send_policy.hpp"

#include <algorithm>

namespace vantrel_host::streaming {
namespace {

using namespace std::chrono_literals;

// A rate below this is a stalled link; the floor keeps the arithmetic finite.
constexpr double kMinimumRate = 1000;
// Frames are held back "lately" when they were within this long.
constexpr auto kHeldBackMemory = 500ms;
// What all the audio keeps queued beyond its round trip on a link that carries it.
constexpr auto kAudioQueueAllowance = 60ms;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

void SendPolicy::update(Clock::time_point now, const LinkView& link, double audio_rate, bool held_back) {
  // Measured: the link has been seen full, or carrying more than the first guess.
  measured_ = link.capacity.has_value() || link.floor > settings_.initial_rate;
  rate_ = std::max(link.capacity.value_or(std::max(settings_.initial_rate, link.floor)), kMinimumRate);
  if (held_back) held_back_at_ = now;
  update_probe(now, link, held_back);
  update_audio(now, link);

  const Clock::duration rtt = link.min_rtt;
  frame_budget_ = static_cast<std::uint64_t>(gain_ * rate_ * seconds(settings_.latency_budget + rtt));
  idle_backlog_ = static_cast<std::uint64_t>(std::max(2 * kAudioBlockBytes, rate_ * 0.02));
  handover_window_ = std::max(settings_.handover_floor,
                              static_cast<std::uint64_t>(gain_ * rate_ * seconds(settings_.handover_ahead + rtt)));
  // A backlog of this much no longer drains in any useful time: the link has stalled.
  stall_backlog_ = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(4 * rate_ * seconds(settings_.latency_budget + rtt)), 64 * 1024);

  const double usable = rate_ * settings_.utilisation;
  video_rate_ = std::max(usable - audio_rate, rate_ * 0.05);
  // The room for an extra frame: what the link has been seen to carry (an unmeasured link's
  // rate is a guess), less all that the audio needs unless the link cannot carry it anyway (its
  // recent rate is low while it starts).
  const double audio_share = audio_limited_ ? audio_rate : std::max(audio_rate, kAudioMessageRate);
  refresh_rate_ = std::max((measured_ ? rate_ : link.floor) * settings_.utilisation - audio_share, 0.0);
  // While probing, audio and video together may use the gain times the estimate.
  const double video_now = probing() ? std::max(gain_ * rate_ - audio_rate, video_rate_) : video_rate_;
  video_bucket_.configure(video_now, std::max(video_now * 0.1, 16.0 * 1024));
  video_bucket_.refill(now);
}

void SendPolicy::update_probe(Clock::time_point now, const LinkView& link, bool held_back) {
  (void)held_back;
  if (probe_until_) {
    if (now < *probe_until_) return;
    // The probe is over: did the link carry what it was offered?
    const double used = gain_;
    const double grown = rate_before_probe_ > 0 ? rate_ / rate_before_probe_ : 1;
    probe_until_.reset();
    gain_ = 1;
    if (grown >= 1 + 0.8 * (used - 1)) {
      next_gain_ = std::min(settings_.max_probe_gain, used * 1.5);
      next_probe_ = now;
    } else if (grown >= 1.1) {
      next_gain_ = settings_.probe_gain;
      next_probe_ = now;
    } else {
      next_gain_ = 0;
      next_probe_ = now + settings_.probe_interval;
    }
    return;
  }
  if (!next_probe_) next_probe_ = now;
  const bool wanted = held_back_at_ && now - *held_back_at_ <= kHeldBackMemory;
  if (now < *next_probe_ || !wanted || audio_try_until_) return;
  gain_ = next_gain_ > 0 ? next_gain_ : settings_.probe_gain;
  rate_before_probe_ = rate_;
  probe_until_ = now + std::max<Clock::duration>(settings_.probe_span, 2 * link.min_rtt);
}

void SendPolicy::update_audio(Clock::time_point now, const LinkView& link) {
  const double need = kAudioMessageRate;
  if (audio_try_until_) {
    if (now < *audio_try_until_) {
      audio_cap_.reset();
      return;
    }
    audio_try_until_.reset();
    // All of the audio went for a while: on a link that carries it, no more than its round
    // trip's worth (and a little) is queued at the end.
    const double allowed = need * seconds(link.min_rtt + kAudioQueueAllowance) + 2 * kAudioBlockBytes;
    if (static_cast<double>(link.backlog) <= allowed) {
      audio_limited_ = false;
      audio_recovered_ = true;
      audio_cap_.reset();
      return;
    }
    audio_retry_ = std::min(audio_retry_ * 2, settings_.max_audio_retry);
    next_audio_try_ = now + audio_retry_;
  } else if (!audio_limited_) {
    const bool shown = link.capacity && link.measured_since && now - *link.measured_since >= settings_.audio_evidence &&
                       *link.capacity < need * settings_.audio_shortfall;
    if (shown) {
      audio_limited_ = true;
      audio_retry_ = settings_.audio_retry;
      next_audio_try_ = now + audio_retry_;
    }
  } else if (link.capacity && *link.capacity * settings_.utilisation >= need) {
    // The video's probes found room for all of it.
    audio_limited_ = false;
  } else if (now >= next_audio_try_) {
    audio_try_until_ = now + std::max<Clock::duration>(settings_.audio_try_span, 4 * link.min_rtt);
    audio_cap_.reset();
    return;
  }
  if (audio_limited_) {
    audio_cap_ = rate_ * settings_.utilisation * settings_.limited_audio_share;
  } else {
    audio_cap_.reset();
  }
}

bool SendPolicy::admits_frame(std::uint64_t bytes, std::uint64_t backlog) const {
  // While all of the audio is tried, nothing else goes: what queues up is the audio's.
  if (audio_try_until_) return false;
  if (!video_bucket_.available()) return false;
  return backlog <= idle_backlog_ || backlog + bytes <= frame_budget_;
}

bool SendPolicy::has_room(std::uint64_t bytes, std::uint64_t backlog) const {
  if (audio_try_until_ || probing() || !video_bucket_.available()) return false;
  return backlog <= frame_budget_ && static_cast<double>(bytes) <= refresh_rate_ * seconds(settings_.refresh_span);
}

}  // namespace vantrel_host::streaming
