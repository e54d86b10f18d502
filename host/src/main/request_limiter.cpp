/*
 * Token buckets per client and request kind decide whether a request is handled, and spacing
 * records per client and log line decide whether a line is written. One mutex guards both maps,
 * and the time comes from the injected clock, so tests can drive it. Entries are created on first
 * use and removed only by forget.
 */
#include "main/request_limiter.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {

using namespace std::chrono_literals;
const vantrel::log::Logger kLog{"vantrel_host"};

const char* kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::Negotiation: return "negotiation";
    case RequestKind::Input: return "input";
    case RequestKind::Reply: return "window";
  }
  return "other";
}

}  // namespace

RequestRate request_rate(RequestKind kind) {
  switch (kind) {
    // Each pair is {per_second, burst}: negotiation refills 20 tokens a second and holds at most
    // 60.
    case RequestKind::Negotiation: return {20, 60};
    case RequestKind::Input: return {250, 250};
    case RequestKind::Reply: return {5, 10};
  }
  return {1, 1};
}

bool RequestLimiter::admit(const vantrel_shared::types::ClientId& client, RequestKind kind) {
  const auto rate = request_rate(kind);
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  auto [it, created] = buckets_.try_emplace({client, kind});
  Bucket& bucket = it->second;
  if (created) {
    // A new bucket starts full, so a fresh client gets its whole burst at once.
    bucket.tokens = rate.burst;
  } else {
    const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
    // Example for Reply (5/s, burst 10): 2 tokens left and 0.4 s elapsed give 2 + 2 = 4 tokens.
    // The max(0, ...) keeps a clock reading earlier than the last refill from removing tokens.
    bucket.tokens = std::min(rate.burst, bucket.tokens + std::max(0.0, elapsed) * rate.per_second);
  }
  bucket.refilled = now;
  // A burst of refusals ends once the client has kept below its rate long enough to fill the
  // bucket again; a flood that goes on stays one burst.
  if (bucket.tokens >= rate.burst) bucket.refusing = false;
  // A partial token, such as 0.6, is not enough: a request costs exactly one.
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return true;
  }
  if (!bucket.refusing) {
    kLog.debug("Client {} sends {} requests faster than {} per second; dropping the excess", client,
               kind_name(kind), rate.per_second);
    bucket.refusing = true;
  }
  return false;
}

std::string held_back(std::uint64_t count) {
  return count == 0 ? std::string() : fmt::format(" ({} similar lines held back)", count);
}

std::optional<std::uint64_t> RequestLimiter::line_allowed(const vantrel_shared::types::ClientId& client,
                                                          MemberLine line) {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  auto [it, created] = lines_.try_emplace({client, line});
  Spacing& spacing = it->second;
  // The first line of a kind is always written; within a second of the last written one, lines are
  // only counted.
  if (!created && now - spacing.last < 1s) {
    ++spacing.held_back;
    return std::nullopt;
  }
  spacing.last = now;
  // Returns the count skipped since the last written line and starts it again at zero.
  return std::exchange(spacing.held_back, 0);
}

void RequestLimiter::forget(const vantrel_shared::types::ClientId& client) {
  std::lock_guard lock(mutex_);
  std::erase_if(buckets_, [&](const auto& entry) { return entry.first.first == client; });
  std::erase_if(lines_, [&](const auto& entry) { return entry.first.first == client; });
}

}  // namespace vantrel_host
