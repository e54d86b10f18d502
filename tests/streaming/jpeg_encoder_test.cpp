// The encoder's colour sampling: full chroma from quality 40 up, 4:2:0 below, and what that
// saves on coloured content.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <span>
#include <vector>

#include "streaming/jpeg_encoder.hpp"

namespace {

using vantrel_host::streaming::JpegEncoder;

// A colourful image: hue bands with fine detail, as user interfaces have.
std::vector<std::uint8_t> coloured_image(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 7 + y) & 0xff);
      p[1] = static_cast<std::uint8_t>(((x / 3) ^ (y / 5)) * 29);
      p[2] = static_cast<std::uint8_t>((y * 11) & 0xff);
      p[3] = 0xff;
    }
  }
  return rgba;
}

int sampling_of(std::span<const std::uint8_t> jpeg) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = -1, colorspace = 0;
  tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace);
  tjDestroy(handle);
  return subsampling;
}

TEST(JpegEncoder, ChromaIsSubsampledOnlyBelowQuality40) {
  const auto image = coloured_image(320, 200);
  JpegEncoder encoder;
  struct Case {
    int quality;
    int sampling;
  };
  std::vector<std::size_t> sizes;
  for (const Case& c : std::vector<Case>{{1, TJSAMP_420}, {30, TJSAMP_420}, {39, TJSAMP_420}, {40, TJSAMP_444},
                                         {75, TJSAMP_444}, {100, TJSAMP_444}}) {
    SCOPED_TRACE(c.quality);
    auto jpeg = encoder.encode(image, 320, 200, c.quality);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    EXPECT_EQ(sampling_of(*jpeg), c.sampling);
    sizes.push_back(jpeg->size());
  }
  // Quality 39 at 4:2:0 is smaller than quality 40 at 4:4:4 by more than the step of quality.
  EXPECT_LT(static_cast<double>(sizes[2]), 0.85 * static_cast<double>(sizes[3]));
}

}  // namespace
