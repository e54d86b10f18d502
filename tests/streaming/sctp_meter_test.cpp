// The data channel's packet meter, fed with SCTP packets written by hand (the formats of
// RFC 9260 and RFC 8260).
#include <gtest/gtest.h>

#include "network/peer/sctp_meter.hpp"

namespace {

using vantrel_host::network::LinkCounters;
using vantrel_host::network::SctpPacketMeter;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBinary = 53;
constexpr std::uint32_t kDcep = 50;

void put32(Bytes& b, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

Bytes packet(std::initializer_list<Bytes> chunks) {
  Bytes p(12, 0);  // ports, verification tag, checksum
  for (const Bytes& c : chunks) {
    p.insert(p.end(), c.begin(), c.end());
    while (p.size() % 4 != 0) p.push_back(0);
  }
  return p;
}

Bytes data(std::uint32_t tsn, std::size_t payload, std::uint32_t ppid = kBinary) {
  Bytes c{0, 0x03};
  put16(c, static_cast<std::uint16_t>(16 + payload));
  put32(c, tsn);
  put16(c, 1);  // stream
  put16(c, 0);  // stream sequence
  put32(c, ppid);
  c.resize(c.size() + payload, 0xab);
  return c;
}

Bytes idata(std::uint32_t tsn, std::size_t payload, bool first, std::uint32_t ppid = kBinary) {
  Bytes c{64, static_cast<std::uint8_t>(first ? 0x02 : 0x00)};
  put16(c, static_cast<std::uint16_t>(20 + payload));
  put32(c, tsn);
  put16(c, 1);
  put16(c, 0);
  put32(c, 7);  // message id
  put32(c, first ? ppid : 3);  // payload protocol, or fragment number
  c.resize(c.size() + payload, 0xcd);
  return c;
}

// Gap blocks are offsets from the cumulative TSN (first, last), as on the wire.
Bytes sack(std::uint32_t cumulative, std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> gaps = {}) {
  Bytes c{3, 0};
  put16(c, static_cast<std::uint16_t>(16 + 4 * gaps.size()));
  put32(c, cumulative);
  put32(c, 1 << 20);  // receiver window
  put16(c, static_cast<std::uint16_t>(gaps.size()));
  put16(c, 0);
  for (const auto& [first, last] : gaps) {
    put16(c, first);
    put16(c, last);
  }
  return c;
}

TEST(SctpPacketMeter, CountsAcknowledgedUserDataAndRoundTrips) {
  LinkCounters counters;
  SctpPacketMeter meter(counters);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;

  // A control message of the channel set-up is not user data.
  meter.on_sent_packet(packet({data(100, 20, kDcep)}), t0);
  meter.on_sent_packet(packet({data(101, 1000), data(102, 1000)}), t0);
  meter.on_sent_packet(packet({data(103, 500)}), t0 + 5ms);
  EXPECT_EQ(counters.sent_bytes, 2500u);
  EXPECT_EQ(counters.delivered_bytes, 0u);

  meter.on_received_packet(packet({sack(101)}), t0 + 12ms);
  EXPECT_EQ(counters.delivered_bytes, 1000u);
  EXPECT_EQ(counters.rtt_us, 12000);
  EXPECT_EQ(counters.delivered_at_ns, std::chrono::nanoseconds((t0 + 12ms).time_since_epoch()).count());

  // A retransmitted chunk gives no round trip (either send may have been acknowledged).
  meter.on_sent_packet(packet({data(102, 1000)}), t0 + 30ms);
  EXPECT_EQ(counters.sent_bytes, 2500u);
  EXPECT_EQ(counters.retransmitted_bytes, 1000u);
  meter.on_received_packet(packet({sack(102)}), t0 + 40ms);
  EXPECT_EQ(counters.delivered_bytes, 2000u);
  EXPECT_EQ(counters.rtt_us, 12000);

  // An old acknowledgement changes nothing; the last one covers the rest.
  meter.on_received_packet(packet({sack(101)}), t0 + 41ms);
  meter.on_received_packet(packet({sack(103)}), t0 + 45ms);
  EXPECT_EQ(counters.delivered_bytes, 2500u);
  EXPECT_EQ(counters.rtt_us, 40000);
  EXPECT_EQ(meter.outstanding_chunks(), 0u);
}

TEST(SctpPacketMeter, CountsWhatArrivedBehindALostChunkOnce) {
  LinkCounters counters;
  SctpPacketMeter meter(counters);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (std::uint32_t tsn = 10; tsn < 15; ++tsn) meter.on_sent_packet(packet({data(tsn, 1000)}), t0 + std::chrono::milliseconds(tsn));
  // 11 was lost: 12..14 arrived, reported in a gap block; the round trip is 14's.
  meter.on_received_packet(packet({sack(10, {{2, 4}})}), t0 + 40ms);
  EXPECT_EQ(counters.delivered_bytes, 4000u);
  EXPECT_EQ(counters.rtt_us, 26000);
  EXPECT_EQ(counters.delivered_at_ns, std::chrono::nanoseconds((t0 + 40ms).time_since_epoch()).count());
  // The resend arrives: only its own bytes are new, and it gives no round trip.
  meter.on_sent_packet(packet({data(11, 1000)}), t0 + 45ms);
  EXPECT_EQ(counters.retransmitted_bytes, 1000u);
  meter.on_received_packet(packet({sack(14)}), t0 + 80ms);
  EXPECT_EQ(counters.delivered_bytes, 5000u);
  EXPECT_EQ(counters.rtt_us, 26000);
  EXPECT_EQ(meter.outstanding_chunks(), 0u);
}

TEST(SctpPacketMeter, FollowsTsnsAcrossTheWrapAndInterleavedChunks) {
  LinkCounters counters;
  SctpPacketMeter meter(counters);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  meter.on_sent_packet(packet({data(0xfffffffe, 100), data(0xffffffff, 100), data(0, 100), data(1, 100)}), t0);
  meter.on_received_packet(packet({sack(0)}), t0 + 1ms);
  EXPECT_EQ(counters.delivered_bytes, 300u);

  meter.on_sent_packet(packet({idata(2, 50, true, kDcep), idata(3, 70, true), idata(4, 30, false)}), t0);
  meter.on_received_packet(packet({sack(4)}), t0 + 1ms);
  EXPECT_EQ(counters.delivered_bytes, 500u);
}

TEST(SctpPacketMeter, IgnoresWhatItCannotRead) {
  LinkCounters counters;
  SctpPacketMeter meter(counters);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  Bytes truncated = packet({data(5, 100)});
  truncated.resize(40);
  for (const Bytes& p : {Bytes{}, Bytes(12, 0), Bytes(15, 0xff), truncated, packet({Bytes{0, 0, 0, 2}})}) {
    meter.on_sent_packet(p, t0);
    meter.on_received_packet(p, t0);
  }
  EXPECT_EQ(counters.sent_bytes, 0u);
  EXPECT_EQ(counters.delivered_bytes, 0u);
}

}  // namespace
