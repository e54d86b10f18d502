/*
 * Parses WebSocket frame headers incrementally from raw reads, which may split a header or a
 * payload anywhere, and skips payloads by count. scan alternates between collecting header bytes
 * and skipping payload. header_complete decodes the opcode, FIN and length, charges control frames
 * to the scan and data frames to the current message, and frame_end resets for the next header.
 * Finished message costs wait in finished_ until take_finished pops them.
 */
#include "frame_meter.hpp"

#include <algorithm>
#include <limits>

namespace vantrel_signaling {
namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kOpcodeBits = 0x0f;
constexpr std::uint8_t kControlBit = 0x08;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7f;
constexpr std::uint8_t kOpcodeContinuation = 0x0;

// Clamps at the maximum instead of wrapping, so a 64-bit length near 2^64 cannot wrap around into
// a small cost.
std::size_t saturating_add(std::size_t a, std::uint64_t b) {
  const std::size_t room = std::numeric_limits<std::size_t>::max() - a;
  return b >= room ? std::numeric_limits<std::size_t>::max() : a + static_cast<std::size_t>(b);
}

}  // namespace

void FrameMeter::scan(std::span<const std::uint8_t> bytes, Clock::time_point now, Scan& scan) {
  scan.control_frames.clear();
  scan.too_many_fragments = false;
  while (!bytes.empty()) {
    if (in_payload_) {
      // A payload longer than this read is carried across calls in payload_left_.
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
      payload_left_ -= skip;
      bytes = bytes.subspan(skip);
      if (payload_left_ == 0) frame_end();
      continue;
    }
    // The first header byte stamps the frame's start, which open_since reports and which a new
    // message inherits.
    if (header_have_ == 0) frame_started_ = now;
    const std::size_t take = std::min(header_need_ - header_have_, bytes.size());
    std::copy_n(bytes.begin(), take, header_ + header_have_);
    header_have_ += take;
    bytes = bytes.subspan(take);
    // The header is still incomplete; header_have_ keeps the progress for the next call.
    if (header_have_ < header_need_) break;
    if (header_need_ == 2) {
      // The first two bytes tell how long the header is: an extended length, then the mask.
      const std::uint8_t length = header_[1] & kLengthBits;
      // For example, second byte 0xFE (mask set, length 126) needs 2+2+4 = 8 header bytes; 0xFF
      // needs 2+8+4 = 14, the full size of header_.
      header_need_ += length == 126 ? 2 : length == 127 ? 8 : 0;
      header_need_ += (header_[1] & kMaskBit) ? 4 : 0;
      // Goes back round the loop to collect the extended length and mask.
      if (header_have_ < header_need_) continue;
    }
    header_complete(scan);
  }
}

void FrameMeter::header_complete(Scan& scan) {
  const std::uint8_t opcode = header_[0] & kOpcodeBits;
  const bool fin = (header_[0] & kFinBit) != 0;
  std::uint64_t payload = header_[1] & kLengthBits;
  if (payload == 126) {
    payload = (std::uint64_t{header_[2]} << 8) | header_[3];
  } else if (payload == 127) {
    payload = 0;
    for (int i = 2; i < 10; ++i) payload = (payload << 8) | header_[i];
  }
  // The cost counts the header too: an 8-byte header with a 300-byte payload costs 308.
  const std::size_t wire = saturating_add(header_need_, payload);

  if (opcode & kControlBit) {
    scan.control_frames.push_back(wire);
  } else {
    // A data frame begins a message. (A continuation outside a message, or a data frame inside
    // one, is an error the WebSocket layer closes the connection on; here it begins one too.)
    if (!in_message_ || opcode != kOpcodeContinuation) {
      // When a new data frame replaces an unfinished message, the earlier start time is kept, so
      // open_since keeps counting from the first message.
      if (!in_message_) message_started_ = frame_started_;
      in_message_ = true;
      message_ = {};
      message_refused_ = false;
    }
    message_.frames += 1;
    message_.bytes = saturating_add(message_.bytes, wire);
    // message_refused_ makes the report happen once per message, while frames and bytes keep being
    // counted.
    if (message_.frames > max_fragments_ && !message_refused_) {
      message_refused_ = true;
      scan.too_many_fragments = true;
    }
    if (fin) {
      // Queued when the FIN header is read, before its payload arrives; in_message_ stays set
      // until frame_end, so open_since still covers the final payload.
      finished_.push_back(message_);
      frame_ends_message_ = true;
    }
  }
  payload_left_ = payload;
  in_payload_ = payload > 0;
  // A zero-length frame ends at once, since no payload bytes will arrive to trigger frame_end.
  if (!in_payload_) frame_end();
}

void FrameMeter::frame_end() {
  header_have_ = 0;
  header_need_ = 2;
  in_payload_ = false;
  if (frame_ends_message_) in_message_ = false;
  frame_ends_message_ = false;
}

std::optional<FrameMeter::MessageCost> FrameMeter::take_finished() {
  if (finished_.empty()) return std::nullopt;
  MessageCost cost = finished_.front();
  finished_.pop_front();
  return cost;
}

std::optional<FrameMeter::Clock::time_point> FrameMeter::open_since() const {
  if (in_message_) return message_started_;
  if (header_have_ > 0 || in_payload_) return frame_started_;
  return std::nullopt;
}

}  // namespace vantrel_signaling
