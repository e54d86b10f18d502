/*
 * Wraps a TurboJPEG compressor with one output buffer that grows to the largest worst case seen
 * and is reused by every call. encode checks the image, picks the chroma subsampling, sizes the
 * buffer and compresses the RGBA pixels into it.
 */
#include "streaming/jpeg_encoder.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/image_limits.hpp"

namespace vantrel_host::streaming {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_ != nullptr) tjFree(buffer_);
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

vantrel::Result<std::span<const std::uint8_t>> JpegEncoder::encode(std::span<const std::uint8_t> rgba,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   int quality, bool full_chroma) {
  if (handle_ == nullptr) return vantrel::Error("Failed to initialise the JPEG encoder");
  if (auto size = platform::check_image_size(width, height); !size) return size.error();
  // Rows are read as width × 4 bytes with no padding; a shorter span is refused.
  const std::size_t needed = static_cast<std::size_t>(width) * height * 4;
  if (rgba.size() < needed) return vantrel::Error("Failed to create image buffer");
  quality = std::clamp(quality, 1, 100);
  // Below kFullChromaQuality, colour is subsampled 4:2:0 unless full_chroma is asked for; at or
  // above it, sampling is always 4:4:4.
  const int sampling = quality < kFullChromaQuality && !full_chroma ? TJSAMP_420 : TJSAMP_444;
  const unsigned long bound = tjBufSize(static_cast<int>(width), static_cast<int>(height), sampling);
  // tjAlloc takes an int: a worst case beyond it would be cut short and overrun.
  if (bound == static_cast<unsigned long>(-1) || bound > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
    return vantrel::Error("Failed to create image buffer");
  }
  // The buffer only grows; a smaller image reuses the larger buffer.
  if (bound > buffer_size_) {
    if (buffer_ != nullptr) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(bound));
    // On allocation failure the size is zeroed, so the next call tries to allocate again.
    buffer_size_ = buffer_ == nullptr ? 0 : bound;
    if (buffer_ == nullptr) return vantrel::Error("Failed to allocate the JPEG buffer");
  }
  unsigned long size = buffer_size_;
  const int rc = tjCompress2(static_cast<tjhandle>(handle_), rgba.data(), static_cast<int>(width),
                             static_cast<int>(width) * 4, static_cast<int>(height), TJPF_RGBA,
                             &buffer_, &size, sampling, quality, TJFLAG_NOREALLOC);
  if (rc != 0) {
    return vantrel::Error(fmt::format("JPEG compression failed: {}",
                                      tjGetErrorStr2(static_cast<tjhandle>(handle_))));
  }
  // The span points into buffer_, which the next encode may overwrite or free, so it must be used
  // before encoding again.
  return std::span<const std::uint8_t>(buffer_, size);
}

}  // namespace vantrel_host::streaming
