/*
 * FailureBackoff keeps one counter's state: how many failures, when the last one was, and until
 * when attempts are blocked. PasswordThrottle keeps one FailureBackoff per session and one per
 * address, each with its own settings. A caller asks wait() before checking a password and reports
 * the outcome with failed() or succeeded(), passing the same clock reading to both calls. The
 * address table has a fixed cap; the session table shrinks only through forget_session().
 */
#include "password_throttle.hpp"

#include <algorithm>
#include <cstdint>

namespace vantrel_signaling {

FailureBackoff::Clock::duration FailureBackoff::wait(const BackoffSettings& settings,
                                                     Clock::time_point now) const {
  // A forgotten record never blocks, even when blocked_until_ still lies in the future.
  if (forgotten(settings, now) || now >= blocked_until_) return Clock::duration::zero();
  return blocked_until_ - now;
}

bool FailureBackoff::forgotten(const BackoffSettings& settings, Clock::time_point now) const {
  return failures_ == 0 || now - last_failure_ >= settings.forget_after;
}

void FailureBackoff::failed(const BackoffSettings& settings, Clock::time_point now) {
  // After a quiet while the count restarts, so the next failure counts as the first again.
  if (forgotten(settings, now)) failures_ = 0;
  ++failures_;
  last_failure_ = now;
  if (failures_ < settings.free_failures) return;
  // failures_ is at least free_failures here. With the defaults (5, 250 ms, 4 s), failures 5 to 9
  // wait 250, 500, 1000, 2000 and 4000 ms; failure 10 and later stay at 4000. The cap of 30 keeps
  // the shift far inside 64 bits.
  const unsigned doublings = std::min(failures_ - settings.free_failures, 30u);
  const auto delay = std::min<std::chrono::milliseconds>(settings.first_delay * (std::int64_t{1} << doublings),
                                                         settings.max_delay);
  blocked_until_ = now + delay;
}

PasswordThrottle::PasswordThrottle(BackoffSettings per_session, BackoffSettings per_address,
                                   std::size_t max_addresses)
    : per_session_(per_session), per_address_(per_address), max_addresses_(max_addresses) {}

PasswordThrottle::Clock::duration PasswordThrottle::wait(const SessionId& session, const std::string& address,
                                                         Clock::time_point now) const {
  Clock::duration wait = Clock::duration::zero();
  // A session or address with no entry has no failures and adds no wait.
  if (auto it = sessions_.find(session); it != sessions_.end()) wait = it->second.wait(per_session_, now);
  if (auto it = addresses_.find(address); it != addresses_.end()) {
    // The longer of the two waits wins, so an address cannot get round a blocked session, nor the
    // other way round.
    wait = std::max(wait, it->second.wait(per_address_, now));
  }
  return wait;
}

void PasswordThrottle::failed(const SessionId& session, const std::string& address, Clock::time_point now) {
  // operator[] creates a fresh record on the first failure.
  sessions_[session].failed(per_session_, now);
  if (!addresses_.contains(address) && addresses_.size() >= max_addresses_) {
    // Forgotten records are dropped first, since they no longer block anything.
    std::erase_if(addresses_, [&](const auto& entry) { return entry.second.forgotten(per_address_, now); });
    // Still full: the table is not allowed to grow; the oldest entries are not known, so an
    // arbitrary one makes room (an attacker with that many addresses gets their free tries anyway).
    if (addresses_.size() >= max_addresses_) addresses_.erase(addresses_.begin());
  }
  addresses_[address].failed(per_address_, now);
}

// The whole record goes, so this address's next failure counts as its first.
void PasswordThrottle::succeeded(const std::string& address) { addresses_.erase(address); }

void PasswordThrottle::forget_session(const SessionId& session) { sessions_.erase(session); }

}  // namespace vantrel_signaling
