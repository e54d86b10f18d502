/*
 * Decides block by block whether audio goes out: set_limits sizes a token bucket to burst_blocks_
 * audio blocks at the cap rate, admit refuses a block when the backlog passes stall_backlog or the
 * bucket lacks tokens, and a deque of admitted blocks with their times feeds recent_rate.
 */
#include "streaming/audio_gate.hpp"

#include <cmath>

#include "streaming/log.hpp"

namespace vantrel_host::streaming {
namespace {

using namespace std::chrono_literals;

constexpr auto kRateWindow = 1s;

// Bytes per second to kilobits per second: 16000 B/s gives 128.
double kbps(double bytes_per_second) { return bytes_per_second * 8 / 1000; }

}  // namespace

void AudioGate::set_limits(Clock::time_point now, const AudioLimits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
  // A missing cap configures a zero rate, but admit only consults the bucket while a cap is set.
  bucket_.configure(limits.cap.value_or(0), burst_blocks_ * kAudioBlockBytes);
  bucket_.refill(now);
}

bool AudioGate::admit(Clock::time_point now, std::uint64_t bytes, std::uint64_t backlog) {
  std::lock_guard lock(mutex_);
  bool goes = backlog <= limits_.stall_backlog;
  if (goes && limits_.cap) {
    bucket_.refill(now);
    goes = bucket_.can_take(static_cast<double>(bytes));
    if (goes) {
      bucket_.take(static_cast<double>(bytes));
    } else if (!drop_reported_) {
      // Only the first refusal of this gate is logged; nothing shown clears the flag.
      drop_reported_ = true;
      kLog.warn("The link to {} carries about {} kbit/s, less than the audio needs ({} kbit/s): "
                "dropping whole audio blocks",
                client_, std::lround(kbps(limits_.link_rate)), std::lround(kbps(kRawAudioRate)));
    }
  }
  while (!recent_.empty() && now - recent_.front().first > kRateWindow) recent_.pop_front();
  // Pruning ran before this return, so even while every block is dropped the deque holds at most
  // about one second of entries.
  if (!goes) {
    ++dropped_;
    return false;
  }
  ++sent_;
  recent_.emplace_back(now, bytes);
  return true;
}

double AudioGate::recent_rate(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  std::uint64_t bytes = 0;
  for (const auto& [at, size] : recent_) {
    // Entries past the window can remain when admit has not run lately, so they are filtered
    // again; the sum over one second is the rate.
    if (now - at <= kRateWindow) bytes += size;
  }
  return static_cast<double>(bytes) / std::chrono::duration<double>(kRateWindow).count();
}

std::uint64_t AudioGate::blocks_sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::uint64_t AudioGate::blocks_dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void AudioGate::count_dropped() {
  std::lock_guard lock(mutex_);
  ++dropped_;
}

}  // namespace vantrel_host::streaming
