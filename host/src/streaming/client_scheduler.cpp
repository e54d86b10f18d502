/*
 * Each step feeds the link status to the estimator, lets the send policy turn the estimator's view
 * into audio and video limits, and hands over what is left of the frame in flight. Only once that
 * frame is fully handed over does `take_next_frame` pick the next one: it adjusts the quality,
 * orders the due windows by when they were last sent, and takes a frame or a refresh, or reports
 * why it waits. `take` records the choice in `sent_`, the counters and `chunks_`. The wait
 * returned with the step tells the sender when to step again.
 */
#include "streaming/client_scheduler.hpp"

#include <algorithm>
#include <cmath>

#include "streaming/jpeg_encoder.hpp"
#include "streaming/log.hpp"
#include "streaming/quality_tiers.hpp"

namespace vantrel_host::streaming {
namespace {

using namespace std::chrono_literals;

// The span kept in `recent_bytes_` and `recent_frames_`, and the span that `fps` and `sent_kbps`
// are averaged over.
constexpr auto kRecentWindow = 2s;
// The quality is looked at no more than every 250 ms but changed no more than once a second; an
// evaluation that comes too soon after a change still counts as an evaluation.
constexpr auto kQualityEvaluationPeriod = 250ms;
constexpr auto kQualityChangePeriod = 1s;
// A tier is left when its frames need this much more than the video may use, and the next one
// up is taken only when its frames need at most this part of it: the gap keeps a client from
// moving back and forth.
constexpr double kTierDownMargin = 1.1;
// With a video rate of 100 kB/s, a tier is left once its windows need more than 110 kB/s, and the
// next tier is taken only when it needs 80 kB/s or less.
constexpr double kTierUpMargin = 0.8;
// How often a due refresh that found no room on the link looks again.
constexpr auto kRefreshRecheck = 100ms;

// Bytes per second to kbit/s: 125000 bytes/s gives 1000.
double kbps(double bytes_per_second) { return bytes_per_second * 8 / 1000; }

// Entries must be in time order: the loop stops at the first entry that is still within `window`.
// It works on deques of plain time points and on deques of (time, value) pairs.
template <class Entry>
void trim(std::deque<Entry>& entries, Clock::time_point now, Clock::duration window) {
  while (!entries.empty()) {
    Clock::time_point at;
    if constexpr (std::is_same_v<Entry, Clock::time_point>) {
      at = entries.front();
    } else {
      at = entries.front().first;
    }
    if (now - at <= window) break;
    entries.pop_front();
  }
}

}  // namespace

// A fixed quality gives a single tier of max(jpeg_quality, min_quality); with jpeg_quality 20 and
// min_quality 30, that tier is 30.
ClientScheduler::ClientScheduler(ClientId client, ClientSchedulerSettings settings, Clock::time_point now)
    : client_(client),
      settings_(settings),
      tiers_(settings.adaptive_quality ? quality_tiers(settings.min_quality, settings.max_quality)
                                       : std::vector<int>{std::max(settings.jpeg_quality, settings.min_quality)}),
      estimator_(settings.estimator),
      policy_(settings.policy),
      audio_(std::make_shared<AudioGate>(client)) {
  quality_.tier = nearest_tier(tiers_, settings_.jpeg_quality);
  quality_.current_quality = static_cast<std::uint8_t>(tiers_[quality_.tier]);
  if (settings_.adaptive_quality) {
    // The configured quality is used as it is until the first change, like a fixed one.
    quality_.current_quality = settings_.jpeg_quality;
  }
  // Both times start now, so the first evaluation comes at least 250 ms later and the first change
  // at least 1 s later.
  quality_.last_adjustment = now;
  quality_.last_evaluation = now;
}

ClientScheduler::Step ClientScheduler::step(Clock::time_point now, const network::LinkStatus& link,
                                            FrameSource& frames) {
  estimator_.observe(now, link);
  const LinkView view{estimator_.capacity(), estimator_.delivered_floor(), estimator_.min_rtt(),
                      estimator_.measured_since(), link.backlog()};
  policy_.update(now, view, audio_->recent_rate(now), held_back_);
  // When the policy reports, once, that the audio has recovered, the estimator drops its capacity
  // estimate.
  if (policy_.take_audio_recovered()) estimator_.forget_capacity();
  audio_->set_limits(now, AudioLimits{policy_.audio_cap(), policy_.stall_backlog(), policy_.rate()});

  // The policy has just read the previous step's value; it is set again below if a frame or chunk
  // waits on the budget.
  held_back_ = false;
  // A running count for this step: each chunk handed over adds its size, so later admission checks
  // in the same step see that chunk.
  std::uint64_t backlog = link.backlog();
  Step out;
  hand_over(out, backlog);
  Taken taken = Taken::NothingNew;
  // A new frame is picked only when every chunk of the previous one has been handed over, so the
  // chunks of two frames never interleave.
  if (chunks_.empty()) taken = take_next_frame(now, frames, out, backlog);

  // Chunks still pending or a frame just taken: look again after the poll interval. Retry: step
  // again at once. Waiting: at least the poll interval, or longer when the policy's video wait or
  // a pending encode retry ends later (a retry 100 ms away with a 5 ms poll interval gives 100
  // ms). Nothing new: until the next refresh is due, or no wait at all.
  if (!chunks_.empty() || taken == Taken::Frame) {
    out.wait = settings_.poll_interval;
  } else if (taken == Taken::Retry) {
    out.wait = Clock::duration::zero();
  } else if (taken == Taken::Waiting) {
    out.wait = settings_.poll_interval;
    if (auto video_wait = policy_.video_wait(); video_wait && *video_wait > out.wait) out.wait = *video_wait;
    if (retry_ && retry_->second > now) out.wait = std::max(*out.wait, retry_->second - now);
  } else if (next_refresh_) {
    out.wait = std::max<Clock::duration>(*next_refresh_ - now, settings_.poll_interval);
  }
  return out;
}

void ClientScheduler::hand_over(Step& out, std::uint64_t& backlog) {
  // Each chunk handed over raises `backlog`, so the policy stops admitting chunks once the link
  // holds enough.
  while (!chunks_.empty() && policy_.admits_handover(backlog)) {
    backlog += chunks_.front()->size();
    out.messages.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
  }
  if (!chunks_.empty()) held_back_ = true;
}

ClientScheduler::Taken ClientScheduler::take_next_frame(Clock::time_point now, FrameSource& frames, Step& out,
                                                        std::uint64_t& backlog) {
  const std::vector<FrameInfo> latest = frames.latest_frames();
  adjust_quality(now, frames, latest);
  // The windows with a frame this client has not had, the one it got a frame of longest ago
  // first (never: first of all), so that windows that all change take turns.
  std::vector<FrameInfo> due;
  for (const FrameInfo& info : latest) {
    auto sent = sent_.find(info.window_id);
    // A window is due when this client never got a frame of it, or when a newer version exists.
    if (sent == sent_.end() || sent->second.version < info.version) due.push_back(info);
  }
  // A window never sent sorts first through time_point::min; the stable sort keeps the order of
  // `latest` among windows that tie.
  std::stable_sort(due.begin(), due.end(), [&](const FrameInfo& a, const FrameInfo& b) {
    auto sa = sent_.find(a.window_id), sb = sent_.find(b.window_id);
    const Clock::time_point ta = sa == sent_.end() ? Clock::time_point::min() : sa->second.at;
    const Clock::time_point tb = sb == sent_.end() ? Clock::time_point::min() : sb->second.at;
    return ta < tb;
  });
  for (const FrameInfo& info : due) {
    // The whole step waits while the first due frame is one whose encode failed and its retry time
    // has not come; later windows are not tried.
    if (retry_ && retry_->first == info.version && now < retry_->second) return Taken::Waiting;

    // A window that is already still goes sharp at once when the link has room for it.
    const int quality = quality_.current_quality;
    // When the refresh finds no room, the window falls through to an ordinary frame at the current
    // quality.
    if (needs_refresh(quality) && now - info.published_at >= settings_.still_after &&
        try_refresh(now, frames, info, out, backlog)) {
      return Taken::Frame;
    }
    // The expected size is checked before encoding so no encoding is done for a frame that would
    // not be admitted; the real size is checked again after encoding.
    const auto expected = static_cast<std::uint64_t>(frames.expected_bytes(info.window_id, quality));
    if (!policy_.admits_frame(expected, backlog)) {
      held_back_ = true;
      return Taken::Waiting;
    }
    auto encoded = frames.encoded(info, quality);
    if (!encoded) {
      // A failed encode of a frame that is still the newest is noted in `retry_`, which holds this
      // version back for `encode_retry`.
      if (frames.latest_frames() != latest) return Taken::Retry;  // replaced meanwhile
      retry_ = {info.version, now + settings_.encode_retry};
      return Taken::Waiting;
    }
    if (!policy_.admits_frame(encoded->bytes, backlog)) {
      held_back_ = true;
      return Taken::Waiting;
    }
    take(now, info, *encoded, false, out, backlog);
    return Taken::Frame;
  }
  // Refreshes are looked at only when no window has a new frame due.
  return take_refresh(now, frames, latest, out, backlog);
}

void ClientScheduler::take(Clock::time_point now, const FrameInfo& info, const EncodedFrame& encoded, bool refresh,
                           Step& out, std::uint64_t& backlog) {
  // Taking any frame ends a pending encode retry.
  retry_.reset();
  policy_.frame_taken(encoded.bytes);
  auto sent = sent_.find(info.window_id);
  if (refresh) {
    ++totals_.refreshes_sent;
  } else {
    // Skipped frames come from the ordinal gap: last sent 4, now 7 gives 2 skipped (5 and 6).
    // Refreshes count neither as skipped nor in `recent_frames_`.
    if (sent != sent_.end() && info.ordinal > sent->second.ordinal + 1) {
      totals_.frames_skipped += info.ordinal - sent->second.ordinal - 1;
    }
    ++totals_.frames_sent;
    recent_frames_.push_back(now);
  }
  // `refreshed` keeps `take_refresh` from sending a window's version a second time; `quality` is
  // the quality the encoder was asked for.
  sent_[info.window_id] = Sent{info.version, info.ordinal, now, encoded.quality_asked, refresh};
  note_sent(now, encoded.bytes);
  chunks_.assign(encoded.chunks.begin(), encoded.chunks.end());
  hand_over(out, backlog);
}

ClientScheduler::Taken ClientScheduler::take_refresh(Clock::time_point now, FrameSource& frames,
                                                     const std::vector<FrameInfo>& latest, Step& out,
                                                     std::uint64_t& backlog) {
  // Recomputed on each call as the earliest time at which any still window's refresh falls due.
  next_refresh_.reset();
  auto recheck_at = [&](Clock::time_point at) {
    if (!next_refresh_ || at < *next_refresh_) next_refresh_ = at;
  };
  for (const FrameInfo& info : latest) {
    auto sent = sent_.find(info.window_id);
    // Skips windows never sent, windows whose newest version has not been sent (the due loop
    // handles those), windows already refreshed and windows sent as sharp as a refresh.
    if (sent == sent_.end() || sent->second.version != info.version || sent->second.refreshed ||
        !needs_refresh(sent->second.quality)) {
      continue;
    }
    // A frame published at t with still_after 400 ms falls due for its refresh at t+400 ms.
    const Clock::time_point due = info.published_at + settings_.still_after;
    if (now < due) {
      recheck_at(due);
    } else if (retry_ && retry_->first == info.version && now < retry_->second) {
      recheck_at(retry_->second);
    } else if (try_refresh(now, frames, info, out, backlog)) {
      return Taken::Frame;
    } else if (frames.latest_frames() != latest) {
      return Taken::Retry;  // replaced meanwhile
    } else {
      // No room yet (or the encoder failed): a refresh is never worth a delay, so it waits
      // for the link rather than the other way round.
      recheck_at(retry_ && retry_->first == info.version ? retry_->second : now + kRefreshRecheck);
    }
  }
  // `next_refresh_` may be set here; `step` turns it into the wait.
  return Taken::NothingNew;
}

bool ClientScheduler::try_refresh(Clock::time_point now, FrameSource& frames, const FrameInfo& info, Step& out,
                                  std::uint64_t& backlog) {
  // Refreshes are admitted by `has_room`, not by `admits_frame`, first on the expected size and
  // then on the real one.
  const auto expected = static_cast<std::uint64_t>(frames.expected_bytes(info.window_id, refresh_quality()));
  if (!policy_.has_room(expected, backlog)) return false;
  auto encoded = frames.refreshed(info, refresh_quality());
  if (!encoded) {
    // Asked again after a while, unless a newer frame replaced it meanwhile.
    retry_ = {info.version, now + settings_.encode_retry};
    return false;
  }
  if (!policy_.has_room(encoded->bytes, backlog)) return false;
  take(now, info, *encoded, true, out, backlog);
  return true;
}

// Adaptive: the configured maximum; fixed: the single tier.
int ClientScheduler::refresh_quality() const {
  return settings_.adaptive_quality ? settings_.max_quality : tiers_.back();
}

bool ClientScheduler::needs_refresh(int quality) const {
  // A frame already at the refresh quality still needs a refresh when that quality is below
  // `kFullChromaQuality`.
  return quality < refresh_quality() || quality < kFullChromaQuality;
}

void ClientScheduler::adjust_quality(Clock::time_point now, FrameSource& frames, const std::vector<FrameInfo>& latest) {
  // There is nothing to adapt with a single tier, before the policy has a measurement, or while
  // there are no frames.
  if (tiers_.size() < 2 || !policy_.measured() || latest.empty()) return;
  if (now - quality_.last_evaluation < kQualityEvaluationPeriod) return;
  quality_.last_evaluation = now;
  if (now - quality_.last_adjustment < kQualityChangePeriod) return;

  // What the captured windows need per second at a tier, at the rate they change.
  auto need = [&](std::size_t tier) {
    // The sum over the windows of expected bytes at the tier times min(window frame rate, target
    // fps): two windows of 20 kB changing at 10 and 50 fps with a target of 30 need 20k×10 +
    // 20k×30 = 800 kB/s.
    double bytes_per_second = 0;
    for (const FrameInfo& info : latest) {
      const double fps = std::min(frames.frame_rate(info.window_id), static_cast<double>(settings_.target_fps));
      bytes_per_second += frames.expected_bytes(info.window_id, tiers_[tier]) * fps;
    }
    return bytes_per_second;
  };
  const double video = policy_.video_rate();
  std::size_t tier = quality_.tier;
  // Going down may skip several tiers: the highest lower tier whose need fits the video rate
  // without a margin, or tier 0 when none fits.
  if (tier > 0 && need(tier) > video * kTierDownMargin) {
    std::size_t lower = 0;
    for (std::size_t t = tier; t-- > 0;) {
      if (need(t) <= video) {
        lower = t;
        break;
      }
    }
    tier = lower;
  } else if (tier + 1 < tiers_.size() && need(tier + 1) <= video * kTierUpMargin) {
    ++tier;
  }
  const auto quality = static_cast<std::uint8_t>(tiers_[tier]);
  // Quality is compared as well as the tier, because an adaptive client starts at the configured
  // quality, which need not equal its tier's quality. Without a change, `last_adjustment` stays as
  // it is.
  if (tier == quality_.tier && quality == quality_.current_quality) return;

  const std::uint8_t previous = quality_.current_quality;
  if (quality < previous) {
    kLog.info("Reducing quality: {} -> {} (network congestion)", previous, quality);
  } else if (quality > previous) {
    kLog.debug("Increasing quality: {} -> {}", previous, quality);
  }
  // Tiers are logged counting from 1.
  kLog.info("Client {} quality tier {} -> {} (quality {}, link about {} kbit/s)", client_, quality_.tier + 1,
            tier + 1, quality, std::lround(kbps(policy_.rate())));
  quality_.tier = tier;
  quality_.current_quality = quality;
  quality_.last_adjustment = now;
}

void ClientScheduler::send_failed(std::string_view error) {
  kLog.debug("Failed to send chunk to {}: {}", client_, error);
  // The rest of the frame is dropped, but `sent_` still records it, so the window is sent again
  // only when it has a newer version or falls due for a refresh.
  chunks_.clear();
}

void ClientScheduler::note_sent(Clock::time_point now, std::uint64_t bytes) {
  recent_bytes_.emplace_back(now, bytes);
  // Both deques are trimmed only here, when something is sent.
  trim(recent_bytes_, now, kRecentWindow);
  trim(recent_frames_, now, kRecentWindow);
}

ClientStatistics ClientScheduler::statistics(Clock::time_point now) const {
  ClientStatistics stats = totals_;
  // What the link was seen to carry when it was never full.
  if (estimator_.capacity()) {
    stats.estimated_kbps = kbps(*estimator_.capacity());
  } else if (estimator_.delivered_floor() > 0) {
    stats.estimated_kbps = kbps(estimator_.delivered_floor());
  }
  stats.audio_blocks_sent = audio_->blocks_sent();
  stats.audio_blocks_dropped = audio_->blocks_dropped();
  stats.quality = quality_.current_quality;
  const double seconds = std::chrono::duration<double>(kRecentWindow).count();
  std::uint64_t bytes = 0;
  for (const auto& [at, size] : recent_bytes_) {
    // Entries may be stale because trimming happens only on sends, so they are filtered against
    // `now` again here.
    if (now - at <= kRecentWindow) bytes += size;
  }
  // Always divided by the full 2 s, even for a client that joined more recently.
  stats.sent_kbps = kbps(static_cast<double>(bytes) / seconds);
  stats.fps = static_cast<double>(std::count_if(recent_frames_.begin(), recent_frames_.end(),
                                                [&](Clock::time_point t) { return now - t <= kRecentWindow; })) /
              seconds;
  stats.backlog_bytes = estimator_.backlog();
  return stats;
}

}  // namespace vantrel_host::streaming
