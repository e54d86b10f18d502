/*
 * Encodes and decodes the binary messages of a client's frames channel: a JPEG becomes a run of
 * chunk messages that each repeat the full 37-byte header, and an audio block becomes one message
 * with a 17-byte header. Builders and parsers use fixed offsets and must stay in step with each
 * other. The parsers check only the length and the type byte.
 */
#include "streaming/wire_format.hpp"

#include <algorithm>
#include <chrono>

namespace vantrel_host::streaming {
namespace {

// Writes the most significant byte first: a u16 of 0x0102 gives out[0] = 1 and out[1] = 2.
template <class Int>
void put_be(std::uint8_t* out, Int value) {
  for (std::size_t i = 0; i < sizeof(Int); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(Int) - 1 - i)));
  }
}

template <class Int>
Int get_be(const std::uint8_t* in) {
  Int value = 0;
  // Reads exactly sizeof(Int) bytes; the cast drops the bits that integer promotion carries past
  // Int's width.
  for (std::size_t i = 0; i < sizeof(Int); ++i) value = static_cast<Int>((value << 8) | in[i]);
  return value;
}

}  // namespace

std::uint16_t chunk_count_for(std::size_t jpeg_length) {
  // Rounds up: 8193 bytes give (8193 + 8191) / 8192 = 2 chunks, and an empty JPEG gives 0, so it
  // builds no message.
  return static_cast<std::uint16_t>((jpeg_length + kChunkPayloadSize - 1) / kChunkPayloadSize);
}

std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> build_frame_chunks(
    FrameChunkHeader header, std::span<const std::uint8_t> jpeg) {
  // The count and the total length always come from the payload, so whatever the caller put in
  // them is ignored.
  header.chunk_count = chunk_count_for(jpeg.size());
  header.total_length = static_cast<std::uint32_t>(jpeg.size());
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> chunks;
  chunks.reserve(header.chunk_count);
  for (std::uint16_t index = 0; index < header.chunk_count; ++index) {
    const std::size_t begin = static_cast<std::size_t>(index) * kChunkPayloadSize;
    // The last chunk holds only the remainder: a 10000-byte JPEG gives chunks of 8192 and 1808
    // bytes.
    const std::size_t end = std::min(jpeg.size(), begin + kChunkPayloadSize);
    auto message = std::make_shared<std::vector<std::uint8_t>>(kFrameChunkHeaderSize + (end - begin));
    std::uint8_t* out = message->data();
    out[0] = kFrameChunkType;
    put_be<std::uint32_t>(out + 1, header.sequence);
    put_be<std::uint16_t>(out + 5, header.chunk_count);
    put_be<std::uint16_t>(out + 7, index);
    put_be<std::uint32_t>(out + 9, header.width);
    put_be<std::uint32_t>(out + 13, header.height);
    put_be<std::uint32_t>(out + 17, header.total_length);
    put_be<std::uint64_t>(out + 21, header.window_id);
    put_be<std::uint64_t>(out + 29, header.timestamp_ms);
    std::copy(jpeg.begin() + static_cast<std::ptrdiff_t>(begin),
              jpeg.begin() + static_cast<std::ptrdiff_t>(end), out + kFrameChunkHeaderSize);
    chunks.push_back(std::move(message));
  }
  return chunks;
}

std::shared_ptr<const std::vector<std::uint8_t>> build_audio_message(
    std::uint64_t position, std::uint32_t frame_count, std::span<const std::uint8_t> samples) {
  auto message = std::make_shared<std::vector<std::uint8_t>>(kAudioHeaderSize + samples.size());
  std::uint8_t* out = message->data();
  out[0] = kAudioBlockType;
  put_be<std::uint64_t>(out + 1, position);
  put_be<std::uint32_t>(out + 9, frame_count);
  // Writing the byte count next to frame_count lets a reader size the payload without knowing the
  // channel count.
  put_be<std::uint32_t>(out + 13, static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), out + kAudioHeaderSize);
  return message;
}

std::optional<FrameChunkHeader> parse_frame_chunk_header(std::span<const std::uint8_t> message) {
  // The payload's length is not compared with total_length or byte_length here.
  if (message.size() < kFrameChunkHeaderSize || message[0] != kFrameChunkType) return std::nullopt;
  const std::uint8_t* in = message.data();
  // These values are assigned in the struct's declaration order, so this order must match the
  // field order.
  return FrameChunkHeader{get_be<std::uint32_t>(in + 1),  get_be<std::uint16_t>(in + 5),
                          get_be<std::uint16_t>(in + 7),  get_be<std::uint32_t>(in + 9),
                          get_be<std::uint32_t>(in + 13), get_be<std::uint32_t>(in + 17),
                          get_be<std::uint64_t>(in + 21), get_be<std::uint64_t>(in + 29)};
}

std::optional<AudioBlockHeader> parse_audio_header(std::span<const std::uint8_t> message) {
  if (message.size() < kAudioHeaderSize || message[0] != kAudioBlockType) return std::nullopt;
  const std::uint8_t* in = message.data();
  return AudioBlockHeader{get_be<std::uint64_t>(in + 1), get_be<std::uint32_t>(in + 9),
                          get_be<std::uint32_t>(in + 13)};
}

std::uint64_t wall_clock_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A negative count from a clock set before the epoch is clamped to 0 rather than wrapping.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vantrel_host::streaming
