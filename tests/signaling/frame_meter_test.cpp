// The server's view of the frames a client sends, from the raw bytes however they are split:
// what each message costs on the wire, control frames, the fragment cap, and since when a
// message has been arriving.
#include <gtest/gtest.h>

#include <random>

#include "frame_meter.hpp"
#include "raw_websocket.hpp"

namespace {

using vantrel_signaling::FrameMeter;
using vantrel_test::client_frame;
using vantrel_test::kWsBinary;
using vantrel_test::kWsClose;
using vantrel_test::kWsContinuation;
using vantrel_test::kWsPing;
using vantrel_test::kWsText;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Outcome {
  std::vector<std::pair<std::size_t, std::size_t>> messages;  // frames, bytes
  std::vector<std::size_t> control_frames;
  int too_many_fragments = 0;
  bool open_at_end = false;
};

// Feeds `wire` in pieces of the given sizes (the rest in one), then takes every finished message.
Outcome feed(const std::string& wire, const std::vector<std::size_t>& pieces, std::size_t max_fragments = 64) {
  FrameMeter meter(max_fragments);
  FrameMeter::Scan scan;
  Outcome outcome;
  std::size_t at = 0;
  const auto take = [&](std::size_t n) {
    meter.scan(bytes_of(std::string_view(wire).substr(at, n)), Clock::now(), scan);
    at += n;
    outcome.control_frames.insert(outcome.control_frames.end(), scan.control_frames.begin(), scan.control_frames.end());
    outcome.too_many_fragments += scan.too_many_fragments ? 1 : 0;
  };
  for (std::size_t n : pieces) take(std::min(n, wire.size() - at));
  take(wire.size() - at);
  while (auto cost = meter.take_finished()) outcome.messages.emplace_back(cost->frames, cost->bytes);
  outcome.open_at_end = meter.open_since().has_value();
  return outcome;
}

// Every way of cutting the bytes gives the same account: in one piece, byte by byte, and in
// random pieces.
TEST(FrameMeter, AccountsForEveryFrameHoweverTheBytesAreSplit) {
  const std::string text_start = client_frame(kWsText, false, "{\"type\":");  // 6 + 8
  const std::string empty_middle = client_frame(kWsContinuation, false, "");   // 6
  const std::string ping = client_frame(kWsPing, true, "are you there");        // 6 + 13
  const std::string text_end = client_frame(kWsContinuation, true, "\"ping\"}");  // 6 + 7
  const std::string medium = client_frame(kWsBinary, true, std::string(300, 'm'));     // 8 + 300
  const std::string large = client_frame(kWsText, true, std::string(70000, 'l'));      // 14 + 70000
  const std::string close = client_frame(kWsClose, true, "\x03\xe8");                   // 6 + 2
  const std::string wire = text_start + empty_middle + ping + text_end + medium + large + close;

  const Outcome expected{{{3, 14 + 6 + 13}, {1, 308}, {1, 70014}}, {19, 8}, 0, false};
  std::vector<std::vector<std::size_t>> splits = {{}, std::vector<std::size_t>(wire.size(), 1)};
  std::mt19937 random(25);
  for (int i = 0; i < 20; ++i) {
    std::vector<std::size_t> pieces;
    for (std::size_t total = 0; total < wire.size();) {
      pieces.push_back(std::uniform_int_distribution<std::size_t>(1, 40)(random));
      total += pieces.back();
    }
    splits.push_back(pieces);
  }
  for (const auto& pieces : splits) {
    const Outcome outcome = feed(wire, pieces);
    EXPECT_EQ(outcome.messages, expected.messages) << pieces.size() << " pieces";
    EXPECT_EQ(outcome.control_frames, expected.control_frames) << pieces.size() << " pieces";
    EXPECT_EQ(outcome.too_many_fragments, 0);
    EXPECT_FALSE(outcome.open_at_end);
  }
}

TEST(FrameMeter, MessagesPastTheFragmentCapAreReportedOnceEach) {
  struct Case {
    std::string name;
    std::size_t fragments;  // of one message, the last with FIN
    int reported;
  };
  for (const Case& c : std::vector<Case>{{"at the cap", 4, 0}, {"one over", 5, 1}, {"far over", 500, 1}}) {
    std::string wire = client_frame(kWsText, c.fragments == 1, "x");
    for (std::size_t i = 1; i < c.fragments; ++i) wire += client_frame(kWsContinuation, i + 1 == c.fragments, "");
    wire += client_frame(kWsText, true, "next");  // a new message starts from zero
    const Outcome outcome = feed(wire, {7, 1, 13}, 4);
    EXPECT_EQ(outcome.too_many_fragments, c.reported) << c.name;
    ASSERT_EQ(outcome.messages.size(), 2u) << c.name;
    EXPECT_EQ(outcome.messages[0].first, c.fragments) << c.name;
    EXPECT_EQ(outcome.messages[0].second, 1 + 6 * c.fragments) << c.name;
  }
}

// A message is open from its first byte to the last byte of its final frame; a frame outside a
// message from its first byte to its last.
TEST(FrameMeter, OpenSinceTheFirstByteOfWhatIsStillArriving) {
  FrameMeter meter(64);
  FrameMeter::Scan scan;
  const auto t0 = Clock::now();
  const auto feed_at = [&](const std::string& bytes, Clock::time_point at) { meter.scan(bytes_of(bytes), at, scan); };
  EXPECT_FALSE(meter.open_since());

  const std::string first = client_frame(kWsText, false, "abc");
  feed_at(first.substr(0, 1), t0);
  EXPECT_EQ(meter.open_since(), t0);
  feed_at(first.substr(1), t0 + 1s);
  feed_at(client_frame(kWsContinuation, false, ""), t0 + 2s);
  feed_at(client_frame(kWsPing, true, ""), t0 + 3s);
  EXPECT_EQ(meter.open_since(), t0);
  const std::string last = client_frame(kWsContinuation, true, "defg");
  feed_at(last.substr(0, last.size() - 1), t0 + 4s);
  EXPECT_EQ(meter.open_since(), t0) << "the final frame's payload is still arriving";
  feed_at(last.substr(last.size() - 1), t0 + 5s);
  EXPECT_FALSE(meter.open_since());

  const std::string ping = client_frame(kWsPing, true, "trickle");
  feed_at(ping.substr(0, 3), t0 + 6s);
  feed_at(ping.substr(3, 3), t0 + 7s);
  EXPECT_EQ(meter.open_since(), t0 + 6s);
  feed_at(ping.substr(6), t0 + 8s);
  EXPECT_FALSE(meter.open_since());
}

}  // namespace
