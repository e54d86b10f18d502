#include <gtest/gtest.h>

#include "main/request_limiter.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel_host::RequestKind;
using vantrel_host::MemberLine;
using vantrel_host::RequestLimiter;
using vantrel_shared::types::Uuid;

// Two members asking as fast as they can: each is held to its own rate, whatever the other does,
// and every burst of refusals writes one line.
TEST(RequestLimiter, HoldsEachClientToItsRatePerKindOfRequest) {
  vantrel::log::ScopedCapture capture("vantrel_host=debug");
  auto clock = std::make_shared<vantrel::async::ManualClock>();
  RequestLimiter limiter(clock);
  const Uuid a = Uuid::random(), b = Uuid::random();
  struct Case {
    RequestKind kind;
    int admitted_at_once;  // the burst
    int admitted_per_second;
  };
  for (const Case c : {Case{RequestKind::Reply, 10, 5}, Case{RequestKind::Negotiation, 60, 20},
                       Case{RequestKind::Input, 250, 250}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto admitted = [&](const Uuid& client, int asked) {
      int count = 0;
      for (int i = 0; i < asked; ++i) count += limiter.admit(client, c.kind) ? 1 : 0;
      return count;
    };
    EXPECT_EQ(admitted(a, 1000), c.admitted_at_once);
    EXPECT_EQ(admitted(b, 1000), c.admitted_at_once);  // a's flood costs b nothing
    // Over ten seconds of asking 99 times a second, each gets its rate and no more.
    int a_total = 0;
    for (int second = 0; second < 10; ++second) {
      clock->advance(1s);
      a_total += admitted(a, 99);
    }
    EXPECT_EQ(a_total, std::min(99, c.admitted_per_second) * 10);
  }
  // One line per client and kind: a flood that goes on is one burst.
  EXPECT_EQ(capture.sink().count("dropping the excess"), 6u);
  // A client that keeps below its rate until its allowance is back starts a new burst.
  clock->advance(10s);
  for (int i = 0; i < 11; ++i) limiter.admit(a, RequestKind::Reply);
  EXPECT_EQ(capture.sink().count("dropping the excess"), 7u);
}

TEST(RequestLimiter, SpacesOutWarningsAndCountsTheOnesHeldBack) {
  auto clock = std::make_shared<vantrel::async::ManualClock>();
  RequestLimiter limiter(clock);
  const Uuid a = Uuid::random(), b = Uuid::random();
  EXPECT_EQ(limiter.line_allowed(a, MemberLine::UnknownType), 0u);
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(limiter.line_allowed(a, MemberLine::UnknownType));
  EXPECT_EQ(limiter.line_allowed(a, MemberLine::BadInputEvent), 0u);  // another warning has its own spacing
  EXPECT_EQ(limiter.line_allowed(b, MemberLine::UnknownType), 0u);  // and so has another client
  clock->advance(1s);
  EXPECT_EQ(limiter.line_allowed(a, MemberLine::UnknownType), 500u);
  limiter.forget(a);
  EXPECT_EQ(limiter.line_allowed(a, MemberLine::UnknownType), 0u);
}

}  // namespace
