/*
 * Checks the frame and audio wire formats built by build_frame_chunks and build_audio_message
 * against their parsers and against fixed byte layouts. The first test splits JPEG payloads of
 * several sizes into chunks, checks each chunk's size and parsed header, and joins the payloads
 * back together. The golden tests pin the exact header bytes, which are big-endian and 37 bytes
 * long for a frame chunk. The last test also shows that the frame chunk parser rejects an audio
 * message.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "streaming/wire_format.hpp"

namespace {

using namespace vantrel_host::streaming;

// The pattern (i * 7 + 3, wrapped to a byte) is not constant, so a chunk that is missing, repeated
// or out of order changes the reassembled bytes and fails the comparison.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

TEST(FrameChunks, SizesAndCounts) {
  struct Case {
    std::size_t jpeg;
    std::vector<std::size_t> payloads;
  };
  // Payloads are capped at 8192 bytes per chunk, so 20000 splits as 8192 + 8192 + 3616, 8193
  // leaves a 1-byte tail, and an empty JPEG yields no chunks at all.
  const std::vector<Case> cases = {
      {20000, {8192, 8192, 3616}}, {8192, {8192}}, {8193, {8192, 1}}, {1, {1}}, {0, {}}};
  for (const auto& c : cases) {
    const auto jpeg = bytes(c.jpeg);
    // Chunk count, index and total length are passed as 0; the parsed values checked below show
    // that the builder fills them in for each chunk.
    FrameChunkHeader header{7, 0, 0, 640, 480, 0, 42, 1000};
    const auto chunks = build_frame_chunks(header, jpeg);
    ASSERT_EQ(chunks.size(), c.payloads.size()) << c.jpeg;
    std::vector<std::uint8_t> reassembled;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i]->size(), kFrameChunkHeaderSize + c.payloads[i]);
      auto parsed = parse_frame_chunk_header(*chunks[i]);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->chunk_count, c.payloads.size());
      EXPECT_EQ(parsed->chunk_index, i);
      EXPECT_EQ(parsed->total_length, c.jpeg);
      reassembled.insert(reassembled.end(), chunks[i]->begin() + kFrameChunkHeaderSize, chunks[i]->end());
    }
    EXPECT_EQ(reassembled, jpeg);
    // chunk_count_for must predict the same count as the builder without building anything,
    // including 0 for an empty frame.
    EXPECT_EQ(chunk_count_for(c.jpeg), c.payloads.size());
  }
}

TEST(FrameChunks, GoldenHeaderBytes) {
  const std::vector<std::uint8_t> jpeg(3, 0xAB);
  FrameChunkHeader header{0x01020304, 0, 0, 0x00000500, 0x000002D0, 0, 0x1122334455667788ull, 0x0000018C2A3B4C5Dull};
  const auto chunks = build_frame_chunks(header, jpeg);
  ASSERT_EQ(chunks.size(), 1u);
  const std::vector<std::uint8_t> expected = {
      0x01,                                            // type
      0x01, 0x02, 0x03, 0x04,                          // sequence
      0x00, 0x01,                                      // chunk count
      0x00, 0x00,                                      // index
      0x00, 0x00, 0x05, 0x00,                          // width 1280
      0x00, 0x00, 0x02, 0xD0,                          // height 720
      0x00, 0x00, 0x00, 0x03,                          // total length
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // window id
      0x00, 0x00, 0x01, 0x8C, 0x2A, 0x3B, 0x4C, 0x5D,  // timestamp ms
      0xAB, 0xAB, 0xAB};
  EXPECT_EQ(*chunks[0], expected);
}

TEST(AudioMessage, GoldenHeaderBytes) {
  const std::vector<std::uint8_t> samples(7680, 0x5A);
  const auto message = build_audio_message(0x0000000100000003ull, 960, samples);
  // The 7697 bytes are a 17-byte header followed by the 7680 sample bytes, so the first sample
  // sits at offset 17.
  ASSERT_EQ(message->size(), 7697u);
  const std::vector<std::uint8_t> header(message->begin(), message->begin() + 17);
  const std::vector<std::uint8_t> expected = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03,
                                              0x00, 0x00, 0x03, 0xC0, 0x00, 0x00, 0x1E, 0x00};
  EXPECT_EQ(header, expected);
  EXPECT_EQ((*message)[17], 0x5A);
  auto parsed = parse_audio_header(*message);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (AudioBlockHeader{0x0000000100000003ull, 960, 7680}));
  // A frame chunk parser must reject an audio message.
  EXPECT_FALSE(parse_frame_chunk_header(*message));
}

}  // namespace
