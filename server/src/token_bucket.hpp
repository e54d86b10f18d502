// A token bucket: `rate` tokens a second up to `burst`; taking more than there are fails.
#pragma once

#include <algorithm>
#include <chrono>

namespace vantrel_signaling {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket() = default;  // empty and never refilled until set()
  TokenBucket(double rate, double burst, Clock::time_point now)
      : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

  // Takes `amount` tokens when that many are there.
  bool take(double amount, Clock::time_point now) {
    refill(now);
    if (tokens_ < amount) return false;
    tokens_ -= amount;
    return true;
  }

  // Returns tokens taken for something that did not happen after all.
  void give_back(double amount) { tokens_ = std::min(burst_, tokens_ + amount); }

  // A new rate and burst; the tokens already there are kept, up to the new burst, and a larger
  // burst adds its difference at once.
  void set(double rate, double burst, Clock::time_point now) {
    refill(now);
    if (burst > burst_) tokens_ += burst - burst_;
    rate_ = rate;
    burst_ = burst;
    tokens_ = std::min(tokens_, burst_);
  }

 private:
  void refill(Clock::time_point now) {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_).count());
    last_ = std::max(last_, now);
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  }

  double rate_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  Clock::time_point last_{};
};

}  // namespace vantrel_signaling
