// Follows the WebSocket frames a client sends, from the raw bytes of its connection, before the
// WebSocket layer sees them: what each message cost on the wire (its frames, their headers and
// payloads), control frames, a cap on the fragments of one message, and since when a message
// or frame has been arriving. The WebSocket layer takes empty and control frames in silence and
// hands over only whole messages, so a client sending fragments that never end a message would
// otherwise cost nothing.
//
// It reads only the frame structure (opcode, FIN, lengths) and skips payloads unread; frames the
// WebSocket layer refuses (bad opcodes, unmasked frames, too large) still count here, and that
// layer closes the connection on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace vantrel_signaling {

class FrameMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // What one message took on the wire.
  struct MessageCost {
    std::size_t frames = 0;
    std::size_t bytes = 0;  // headers and payloads
  };

  // What one scan found that must be charged or acted on at once.
  struct Scan {
    std::vector<std::size_t> control_frames;  // bytes of each ping, pong or close frame
    bool too_many_fragments = false;          // a message went past the cap (reported once)
  };

  explicit FrameMeter(std::size_t max_fragments) : max_fragments_(max_fragments) {}

  // The cap from now on (it follows the client's role).
  void set_max_fragments(std::size_t max_fragments) { max_fragments_ = max_fragments; }

  // Follows `bytes`, the next bytes read from the client, which arrived at `now`. `scan` is
  // cleared and filled in.
  void scan(std::span<const std::uint8_t> bytes, Clock::time_point now, Scan& scan);

  // The cost of the oldest message whose last frame has begun and that has not been taken yet.
  // Messages are taken in the order the WebSocket layer delivers them.
  std::optional<MessageCost> take_finished();

  // Since when a message (from its first byte to the last byte of its final frame) or a frame
  // outside a message has been arriving; nothing between frames outside a message.
  std::optional<Clock::time_point> open_since() const;

 private:
  void header_complete(Scan& scan);
  void frame_end();

  std::size_t max_fragments_;

  // The frame being read: its header (up to 14 bytes) and then the payload still to skip.
  std::uint8_t header_[14] = {};
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 2;
  std::uint64_t payload_left_ = 0;
  bool in_payload_ = false;
  bool frame_ends_message_ = false;  // the frame being read is the last of its message
  Clock::time_point frame_started_{};

  // The message being received (a data frame without FIN began it).
  bool in_message_ = false;
  bool message_refused_ = false;  // went past the cap: reported already
  Clock::time_point message_started_{};
  MessageCost message_;

  std::deque<MessageCost> finished_;
};

}  // namespace vantrel_signaling
