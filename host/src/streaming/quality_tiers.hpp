// The few JPEG qualities a frame is encoded at, and how large a frame gets at each. Every client
// is at one of the tiers, so a frame is encoded at most once per tier in use, not once per
// client.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel_host::streaming {

inline constexpr int kQualityTierCount = 5;

// Up to five qualities spread evenly from `min_quality` to `max_quality`, ascending, without
// repeats (one tier when they are equal).
std::vector<int> quality_tiers(int min_quality, int max_quality);

// The tier whose quality is closest to `quality` (the higher one on a tie).
std::size_t nearest_tier(const std::vector<int>& tiers, int quality);

// How large a JPEG of screen content is at `quality`, relative to the same image at quality 75
// (measured with this encoder on gradients, text and user-interface images: quality 45 gives
// about three quarters of the size, quality 90 about one and a half times; below 40 the chroma is
// subsampled and quality 30 gives about half).
double relative_jpeg_size(int quality);

}  // namespace vantrel_host::streaming
