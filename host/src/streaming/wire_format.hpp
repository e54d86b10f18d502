// The binary messages on a client's "frames" data channel. Every message starts with a one-byte
// type; header integers are big-endian.
//
// Frame chunk (type 1): 37-byte header, then at most 8192 bytes of the JPEG.
//   0 u8 type | 1 u32 frame sequence | 5 u16 chunk count | 7 u16 chunk index | 9 u32 width
//   13 u32 height | 17 u32 total JPEG length | 21 u64 window id | 29 u64 wall-clock ms
// Audio block (type 2): 17-byte header, then the samples (32-bit float little-endian,
//   channels interleaved).
//   0 u8 type | 1 u64 position | 9 u32 sample frames | 13 u32 sample bytes
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vantrel_host::streaming {

inline constexpr std::uint8_t kFrameChunkType = 1;
inline constexpr std::uint8_t kAudioBlockType = 2;
inline constexpr std::size_t kFrameChunkHeaderSize = 37;
inline constexpr std::size_t kAudioHeaderSize = 17;
inline constexpr std::size_t kChunkPayloadSize = 8192;

struct FrameChunkHeader {
  std::uint32_t sequence = 0;
  std::uint16_t chunk_count = 0;
  std::uint16_t chunk_index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t total_length = 0;
  std::uint64_t window_id = 0;
  std::uint64_t timestamp_ms = 0;
  friend bool operator==(const FrameChunkHeader&, const FrameChunkHeader&) = default;
};

struct AudioBlockHeader {
  std::uint64_t position = 0;
  std::uint32_t frame_count = 0;
  std::uint32_t byte_length = 0;
  friend bool operator==(const AudioBlockHeader&, const AudioBlockHeader&) = default;
};

// ceil(length / 8192), kept in 16 bits.
std::uint16_t chunk_count_for(std::size_t jpeg_length);

// Every chunk message of one JPEG, in index order. `header` gives everything but the count,
// index and length, which are filled in here.
std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> build_frame_chunks(
    FrameChunkHeader header, std::span<const std::uint8_t> jpeg);

std::shared_ptr<const std::vector<std::uint8_t>> build_audio_message(
    std::uint64_t position, std::uint32_t frame_count, std::span<const std::uint8_t> samples);

std::optional<FrameChunkHeader> parse_frame_chunk_header(std::span<const std::uint8_t> message);
std::optional<AudioBlockHeader> parse_audio_header(std::span<const std::uint8_t> message);

// Milliseconds since the Unix epoch; 0 if the clock reads earlier.
std::uint64_t wall_clock_millis();

}  // namespace vantrel_host::streaming
