/*
 * Spreads the tier qualities evenly, finds the tier nearest a quality, and estimates relative JPEG
 * size by straight-line interpolation between measured points.
 */
#include "streaming/quality_tiers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace vantrel_host::streaming {

std::vector<int> quality_tiers(int min_quality, int max_quality) {
  if (max_quality < min_quality) std::swap(min_quality, max_quality);
  std::vector<int> tiers;
  for (int i = 0; i < kQualityTierCount; ++i) {
    // Example: 50..52 gives offsets 0, 0.5, 1, 1.5, 2, rounded to 0, 1, 1, 2, 2, so 50, 51, 52
    // after repeats are dropped.
    const int quality = min_quality + static_cast<int>(std::lround(
                                          static_cast<double>(max_quality - min_quality) * i / (kQualityTierCount - 1)));
    if (tiers.empty() || tiers.back() != quality) tiers.push_back(quality);
  }
  return tiers;
}

std::size_t nearest_tier(const std::vector<int>& tiers, int quality) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < tiers.size(); ++i) {
    // With ascending tiers, `<=` lets the later, higher tier win a tie: tiers 30 and 50 with
    // quality 40 give index 1; empty tiers give 0.
    if (std::abs(tiers[i] - quality) <= std::abs(tiers[best] - quality)) best = i;
  }
  return best;
}

double relative_jpeg_size(int quality) {
  struct Point {
    int quality;
    double size;
  };
  static constexpr std::array<Point, 10> kCurve = {{
      {1, 0.35}, {30, 0.5}, {39, 0.55}, {40, 0.7}, {45, 0.74}, {60, 0.82}, {75, 1.0}, {90, 1.55}, {95, 2.3}, {100, 4.0}}};
  quality = std::clamp(quality, 1, 100);
  for (std::size_t i = 1; i < kCurve.size(); ++i) {
    if (quality <= kCurve[i].quality) {
      const Point& a = kCurve[i - 1];
      const Point& b = kCurve[i];
      // Example: quality 50 lies between 45 (0.74) and 60 (0.82), giving 0.74 + 0.08 × 5 / 15 ≈
      // 0.767.
      return a.size + (b.size - a.size) * (quality - a.quality) / (b.quality - a.quality);
    }
  }
  return kCurve.back().size;
}

}  // namespace vantrel_host::streaming
