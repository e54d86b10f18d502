#include "network/peer/sctp_meter.hpp"

#include <algorithm>

namespace vantrel_host::network {
namespace {

constexpr std::size_t kCommonHeaderSize = 12;
constexpr std::size_t kChunkHeaderSize = 4;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kIData = 64;
constexpr std::size_t kDataHeaderSize = 16;   // chunk header, TSN, stream, SSN, PPID
constexpr std::size_t kIDataHeaderSize = 20;  // chunk header, TSN, stream, reserved, MID, PPID/FSN
constexpr std::size_t kSackHeaderSize = 16;   // chunk header, cumulative TSN, window, gap and duplicate counts
constexpr std::uint8_t kBeginningFlag = 0x02;
constexpr std::uint32_t kDcepPpid = 50;  // data channel establishment protocol

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// TSNs wrap: a is at or before b when b is less than half the number space ahead of it.
bool at_or_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(b - a) >= 0; }

// Calls `visit(type, flags, chunk)` for every whole chunk of the packet (chunk: header and value,
// without padding). A truncated chunk ends the walk.
template <class Visit>
void for_each_chunk(std::span<const std::uint8_t> packet, Visit visit) {
  std::size_t at = kCommonHeaderSize;
  while (at + kChunkHeaderSize <= packet.size()) {
    const std::uint16_t length = read16(packet, at + 2);
    if (length < kChunkHeaderSize || at + length > packet.size()) return;
    visit(packet[at], packet[at + 1], packet.subspan(at, length));
    at += (std::size_t{length} + 3) & ~std::size_t{3};
  }
}

}  // namespace

void SctpPacketMeter::on_sent_packet(std::span<const std::uint8_t> packet, TimePoint now) {
  for_each_chunk(packet, [&](std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> chunk) {
    if (type == kData && chunk.size() >= kDataHeaderSize) {
      const bool counted = read32(chunk, 12) != kDcepPpid;
      on_data_chunk(read32(chunk, 4), static_cast<std::uint32_t>(chunk.size() - kDataHeaderSize), counted, now);
    } else if (type == kIData && chunk.size() >= kIDataHeaderSize) {
      // Only the first fragment of a message carries its payload protocol.
      const bool counted = (flags & kBeginningFlag) == 0 || read32(chunk, 16) != kDcepPpid;
      on_data_chunk(read32(chunk, 4), static_cast<std::uint32_t>(chunk.size() - kIDataHeaderSize), counted, now);
    }
  });
}

void SctpPacketMeter::on_received_packet(std::span<const std::uint8_t> packet, TimePoint now) {
  for_each_chunk(packet, [&](std::uint8_t type, std::uint8_t, std::span<const std::uint8_t> chunk) {
    if (type == kSack && chunk.size() >= kSackHeaderSize) on_sack(chunk, now);
  });
}

void SctpPacketMeter::on_data_chunk(std::uint32_t tsn, std::uint32_t payload_bytes, bool counted,
                                    TimePoint now) {
  if (!any_sent_ || !at_or_before(tsn, highest_sent_)) {
    any_sent_ = true;
    highest_sent_ = tsn;
    const std::uint32_t bytes = counted ? payload_bytes : 0;
    outstanding_.push_back({tsn, bytes, now, false, false});
    counters_.sent_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return;
  }
  // A retransmission: its round trip says nothing any more (the ack may answer either send).
  auto it = std::lower_bound(outstanding_.begin(), outstanding_.end(), tsn,
                             [](const Outstanding& o, std::uint32_t t) { return !at_or_before(t, o.tsn); });
  if (it != outstanding_.end() && it->tsn == tsn) {
    it->retransmitted = true;
    if (it->bytes > 0) counters_.retransmitted_bytes.fetch_add(it->bytes, std::memory_order_relaxed);
  }
}

void SctpPacketMeter::on_sack(std::span<const std::uint8_t> chunk, TimePoint now) {
  const std::uint32_t cumulative_tsn = read32(chunk, 4);
  std::uint64_t delivered = 0;
  // The latest-sent chunk this SACK newly acknowledges: its round trip is the freshest.
  const Outstanding* freshest = nullptr;
  auto acknowledge = [&](Outstanding& o) {
    if (o.acknowledged) return;
    o.acknowledged = true;
    delivered += o.bytes;
    if (!freshest || o.sent > freshest->sent) freshest = &o;
  };
  // Gap blocks: TSNs cumulative + start .. cumulative + end arrived (offsets of 16 bits).
  const std::uint16_t gaps = read16(chunk, 12);
  for (std::size_t i = 0; i < gaps && kSackHeaderSize + 4 * i + 4 <= chunk.size(); ++i) {
    const std::uint32_t first = cumulative_tsn + read16(chunk, kSackHeaderSize + 4 * i);
    const std::uint32_t last = cumulative_tsn + read16(chunk, kSackHeaderSize + 4 * i + 2);
    auto it = std::lower_bound(outstanding_.begin(), outstanding_.end(), first,
                               [](const Outstanding& o, std::uint32_t t) { return !at_or_before(t, o.tsn); });
    for (; it != outstanding_.end() && at_or_before(it->tsn, last); ++it) acknowledge(*it);
  }
  for (auto& o : outstanding_) {
    if (!at_or_before(o.tsn, cumulative_tsn)) break;
    acknowledge(o);
  }
  if (freshest && !freshest->retransmitted) {
    const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - freshest->sent);
    counters_.rtt_us.store(std::max<std::int64_t>(rtt.count(), 1), std::memory_order_relaxed);
  }
  while (!outstanding_.empty() && at_or_before(outstanding_.front().tsn, cumulative_tsn)) outstanding_.pop_front();
  if (delivered > 0) {
    counters_.delivered_at_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                                    std::memory_order_relaxed);
    counters_.delivered_bytes.fetch_add(delivered, std::memory_order_release);
  }
}

}  // namespace vantrel_host::network
