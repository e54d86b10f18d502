// The schedule of one direction of the emulated link (tests/support/link_path.hpp), driven by a
// table of times: what the forwarder does with each packet, without a network.
#include "link_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vantrel_test::LinkPath;
using vantrel_test::PathOptions;

// One millisecond in the path's nanosecond clock; all times below are written as multiples of it.
constexpr LinkPath::Nanoseconds kMs = 1'000'000;

// Stamps the sequence number into the first four bytes in host byte order and leaves the rest
// zero. bytes must be at least sizeof(number), or copy_n writes past the packet.
LinkPath::Packet packet_of(std::size_t bytes, std::uint32_t number) {
  LinkPath::Packet packet(bytes, 0);
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&number), sizeof(number), packet.begin());
  return packet;
}

std::uint32_t number_of(const LinkPath::Packet& packet) {
  std::uint32_t number = 0;
  std::copy_n(packet.begin(), sizeof(number), reinterpret_cast<std::uint8_t*>(&number));
  return number;
}

struct Delivery {
  std::uint32_t number;
  LinkPath::Nanoseconds due;
};

// Everything the path delivers, each at the moment it is due.
std::vector<Delivery> drain(LinkPath& path) {
  std::vector<Delivery> out;
  // Repeats until the path reports nothing pending. Each packet is recorded at the due time it was
  // released for, and the callback returns true for every packet.
  while (auto due = path.next_due()) {
    path.deliver_due(*due, [&](const LinkPath::Packet& p) {
      out.push_back({number_of(p), *due});
      return true;
    });
  }
  return out;
}

// 8 Mbit/s is 1,000,000 bytes/s. Packet i finishes serialising at (i+1) ms and lands 20 ms later,
// so packet 0 arrives at 21 ms and packet 4 at 25 ms. Packet 5, admitted at 100 ms onto an idle
// link, gets 100 + 1 + 20 = 121 ms.
TEST(LinkPath, SerialisesAtTheRateThenDelays) {
  // 8 Mbit/s: 1,000 bytes take 1 ms on the wire; then 20 ms of travel.
  LinkPath path({.megabits_per_second = 8, .delay = 20ms}, 1);
  for (std::uint32_t i = 0; i < 5; ++i) path.admit(packet_of(1000, i), 0);
  path.admit(packet_of(1000, 5), 100 * kMs);  // after the link went idle
  const auto out = drain(path);
  ASSERT_EQ(out.size(), 6u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].number, i);
    EXPECT_EQ(out[i].due, (i + 1) * kMs + 20 * kMs);
  }
  EXPECT_EQ(out[5].due, 121 * kMs);
  EXPECT_EQ(path.stats().delivered_packets, 6u);
  EXPECT_EQ(path.stats().delivered_bytes, 6000u);
}

TEST(LinkPath, FullQueueDropsTheTail) {
  struct Case {
    const char* what;
    unsigned queue_packets;
    std::uint64_t queue_bytes;
    std::uint64_t delivered;  // of a burst of 10: the one on the wire and those that fit
  };
  // One packet goes straight onto the wire and the rest queue. With "3 packets", 3 queue, so 4 are
  // delivered. With 2,500 bytes, two 1,000-byte packets fit and a third would make 3,000. With
  // both limits set, the tighter one decides. A zero limit means that dimension is unbounded, not
  // an empty queue.
  for (const Case& c : {Case{"3 packets", 3, 0, 4}, Case{"2,500 bytes", 0, 2500, 3}, Case{"both, bytes first", 5, 2500, 3},
                        Case{"both, packets first", 1, 9000, 2}}) {
    SCOPED_TRACE(c.what);
    LinkPath path({.megabits_per_second = 8, .queue_packets = c.queue_packets, .queue_bytes = c.queue_bytes}, 1);
    for (std::uint32_t i = 0; i < 10; ++i) path.admit(packet_of(1000, i), 0);
    // Once the queue has drained, the next packet is taken again.
    path.admit(packet_of(1000, 99), 50 * kMs);
    const auto out = drain(path);
    ASSERT_EQ(out.size(), c.delivered + 1);
    for (std::uint32_t i = 0; i < c.delivered; ++i) EXPECT_EQ(out[i].number, i) << "the head of the burst goes through";
    EXPECT_EQ(out.back().number, 99u);
    EXPECT_EQ(path.stats().queue_dropped_packets, 10 - c.delivered);
    // arrived_packets counts every admission, including the ones the queue dropped.
    EXPECT_EQ(path.stats().arrived_packets, 11u);
  }
}

TEST(LinkPath, JitterStaysWithinItsBoundsAndKeepsOrderUnlessTold) {
  for (bool reorder : {false, true}) {
    SCOPED_TRACE(reorder ? "reorder" : "in order");
    LinkPath path({.delay = 20ms, .jitter = 5ms, .reorder = reorder}, 7);
    constexpr std::uint32_t kPackets = 4000;
    // Packets are sent every 0.5 ms, well inside the ±5 ms jitter spread, so any reordering has
    // room to show.
    for (std::uint32_t i = 0; i < kPackets; ++i) path.admit(packet_of(100, i), i * kMs / 2);
    const auto out = drain(path);
    ASSERT_EQ(out.size(), kPackets);
    std::size_t overtaken = 0, early = 0, late = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
      // The send time is recomputed from the packet number, so the delay holds whatever order
      // delivery took.
      const LinkPath::Nanoseconds delay = out[k].due - out[k].number * kMs / 2;
      ASSERT_GE(delay, 15 * kMs);
      ASSERT_LE(delay, 25 * kMs);
      // Bands lie within 2 ms of each bound. The late tail is required in both modes, but the
      // early tail is checked only when reordering is on.
      early += delay < 17 * kMs;
      late += delay > 23 * kMs;
      if (k > 0 && out[k].number < out[k - 1].number) ++overtaken;
    }
    EXPECT_GT(late, kPackets / 10);
    if (reorder) {
      EXPECT_GT(overtaken, kPackets / 4);
      EXPECT_GT(early, kPackets / 10);
    } else {
      EXPECT_EQ(overtaken, 0u);
    }
  }
}

TEST(LinkPath, LosesTheSetShareAndCanBreakAndRecover) {
  LinkPath path({.loss_percent = 1}, 3);
  constexpr std::uint32_t kPackets = 100'000;
  // 100,000 packets are sent 1 µs apart (i * 1000 ns) with a fixed seed of 3, so the loss draw is
  // repeatable.
  for (std::uint32_t i = 0; i < kPackets; ++i) path.admit(packet_of(100, i), i * 1000);
  // Every admitted packet is either delivered or counted lost, with no third outcome.
  EXPECT_EQ(drain(path).size() + path.stats().lost_packets, kPackets);
  // Tolerance 0.001 allows 1,000 ± 100 lost packets.
  EXPECT_NEAR(static_cast<double>(path.stats().lost_packets) / kPackets, 0.01, 0.001);

  // Options change on a live path. Admission times continue past the earlier ones, and at 100%
  // every packet is lost.
  path.set_options({.loss_percent = 100});
  for (std::uint32_t i = 0; i < 100; ++i) path.admit(packet_of(100, i), kPackets * 1000 + i);
  EXPECT_TRUE(drain(path).empty());
  // Default options lose nothing, so the single packet shows the path recovered.
  path.set_options({});
  path.admit(packet_of(100, 1), 2 * kPackets * 1000);
  EXPECT_EQ(drain(path).size(), 1u);
}

TEST(LinkPath, OptionsTravelAsTextAndRefuseNonsense) {
  const PathOptions options{.megabits_per_second = 2.5, .delay = 60ms, .jitter = 5ms, .reorder = true,
                            .loss_percent = 0.3, .queue_packets = 0, .queue_bytes = 64000};
  const PathOptions back = vantrel_test::parse_path_options(vantrel_test::to_text(options));
  EXPECT_EQ(back.megabits_per_second, 2.5);
  EXPECT_EQ(back.delay, 60ms);
  EXPECT_EQ(back.jitter, 5ms);
  EXPECT_TRUE(back.reorder);
  EXPECT_EQ(back.loss_percent, 0.3);
  EXPECT_EQ(back.queue_packets, 0u);
  EXPECT_EQ(back.queue_bytes, 64000u);
  // In order: out of range, negative, not a number, unknown key, and a key with no value. Each
  // must raise invalid_argument rather than fall back to a default.
  for (const char* bad : {"loss_percent=101", "delay_us=-5", "rate_bps=fast", "colour=blue", "delay_us"}) {
    EXPECT_THROW(vantrel_test::parse_path_options(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
