/* The pixel pattern that vantrel-test-window paints, so that a test can check any pixel of a
 * captured image: red is x mod 256, green is y mod 256, blue holds the high bits of x (low
 * nibble) and y (high nibble), XORed with a per-window seed that tells windows apart. */
#ifndef VANTREL_TEST_PATTERN_H
#define VANTREL_TEST_PATTERN_H

#include <stdint.h>

/* 0xRRGGBB of the pixel at (x, y) of a window painted with `seed`. */
static inline uint32_t vantrel_test_pattern(uint32_t x, uint32_t y, uint32_t seed) {
  const uint32_t r = x & 0xffu;
  const uint32_t g = y & 0xffu;
  const uint32_t b = (((x >> 8) & 0x0fu) | (((y >> 8) & 0x0fu) << 4)) ^ (seed & 0xffu);
  return (r << 16) | (g << 8) | b;
}

#endif
