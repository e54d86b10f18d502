// How much of what the host sends a client has really arrived: the data channel's transport
// (SCTP) acknowledges every chunk of user data it receives, so watching the packets of one
// association gives the bytes the client has acknowledged and the round-trip time, which the
// data channel itself does not report (its buffered amount leaves out what the transport holds).
//
// `SctpPacketMeter` reads plain SCTP packets (after DTLS, as the association sends and receives
// them): it notes the payload size and send time of every DATA (or I-DATA) chunk it sends and
// counts a chunk's bytes as delivered once a SACK acknowledges it, cumulatively or in a gap
// block (so that a lost chunk does not hold up the count of what arrived behind it; a chunk is
// counted once). A round-trip sample is taken from the latest-sent chunk a SACK newly
// acknowledges, when it was sent only once, and a chunk sent again (the transport found it lost, or its timer ran out) counts as
// retransmitted user data. Data channel control messages (DCEP) are not counted: the byte counts are the user data
// of the channel's messages, as the sender handed them over.
//
// It is used on the WebRTC library's network thread; `LinkCounters` carry its figures to other
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>

namespace vantrel_host::network {

// A meter's figures, readable from any thread.
struct LinkCounters {
  // User data acknowledged by the client's transport (cumulatively or selectively), in all.
  std::atomic<std::uint64_t> delivered_bytes{0};
  // When `delivered_bytes` last grew: steady_clock nanoseconds since its epoch, 0 before.
  std::atomic<std::int64_t> delivered_at_ns{0};
  // User data sent at least once, cumulative.
  std::atomic<std::uint64_t> sent_bytes{0};
  // User data sent again, cumulative: every resend counts (a loss the transport repaired).
  std::atomic<std::uint64_t> retransmitted_bytes{0};
  // The latest round-trip sample in microseconds; 0 before the first one.
  std::atomic<std::int64_t> rtt_us{0};
};

class SctpPacketMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit SctpPacketMeter(LinkCounters& counters) : counters_(counters) {}

  void on_sent_packet(std::span<const std::uint8_t> packet, TimePoint now);
  void on_received_packet(std::span<const std::uint8_t> packet, TimePoint now);

  // Chunks sent and not yet acknowledged cumulatively.
  std::size_t outstanding_chunks() const { return outstanding_.size(); }

 private:
  struct Outstanding {
    std::uint32_t tsn;
    std::uint32_t bytes;  // 0 for control messages, which are not counted
    TimePoint sent;
    bool retransmitted;
    bool acknowledged;  // in a gap block already
  };

  void on_data_chunk(std::uint32_t tsn, std::uint32_t payload_bytes, bool counted, TimePoint now);
  void on_sack(std::span<const std::uint8_t> chunk, TimePoint now);

  LinkCounters& counters_;
  std::deque<Outstanding> outstanding_;  // in TSN order
  bool any_sent_ = false;
  std::uint32_t highest_sent_ = 0;
};

}  // namespace vantrel_host::network
