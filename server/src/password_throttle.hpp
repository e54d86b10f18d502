// Growing delays between password attempts, per session and per client address: a few wrong
// passwords are free, the last of them starts a wait, and each later one doubles it. While
// a wait runs, joins with a password are refused unchecked, so guessing goes no faster than the
// waits allow. Failures are forgotten after a quiet while.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "vantrel/shared/types.hpp"

namespace vantrel_signaling {

struct BackoffSettings {
  unsigned free_failures = 5;  // the wrong password that makes this many starts the first wait
  std::chrono::milliseconds first_delay{250};
  std::chrono::milliseconds max_delay{4000};
  std::chrono::seconds forget_after{600};
};

class FailureBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // Zero when an attempt may be made now.
  Clock::duration wait(const BackoffSettings& settings, Clock::time_point now) const;
  void failed(const BackoffSettings& settings, Clock::time_point now);
  bool forgotten(const BackoffSettings& settings, Clock::time_point now) const;

 private:
  unsigned failures_ = 0;
  Clock::time_point last_failure_{};
  Clock::time_point blocked_until_{};
};

class PasswordThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using SessionId = vantrel_shared::types::SessionId;

  PasswordThrottle(BackoffSettings per_session, BackoffSettings per_address, std::size_t max_addresses);

  // How long a password for `session` from `address` must still wait; zero: check it now.
  Clock::duration wait(const SessionId& session, const std::string& address, Clock::time_point now) const;
  void failed(const SessionId& session, const std::string& address, Clock::time_point now);
  // A right password clears the address's failures (not the session's).
  void succeeded(const std::string& address);
  void forget_session(const SessionId& session);

 private:
  BackoffSettings per_session_;
  BackoffSettings per_address_;
  std::size_t max_addresses_;
  std::unordered_map<SessionId, FailureBackoff> sessions_;
  std::unordered_map<std::string, FailureBackoff> addresses_;
};

}  // namespace vantrel_signaling
