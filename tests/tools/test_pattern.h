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

/* A 32-bit mix of `v` (the "lowbias32" integer hash). */
static inline uint32_t vantrel_pattern_hash(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return v;
}

/* The text pattern (vantrel-test-window --text): block letters of one-pixel strokes in black, red,
 * green and blue on white, in cells of 7x12 pixels, like the labels, values and meters of a
 * mixer. Each cell's strokes and colour follow from the cell and the seed; one cell in eight is a
 * space. 0xRRGGBB of the pixel at (x, y). */
static inline uint32_t vantrel_text_pattern(uint32_t x, uint32_t y, uint32_t seed) {
  static const uint32_t colours[4] = {0x000000u, 0xdc2828u, 0x1e9e1eu, 0x1e3cc8u};
  const uint32_t gx = x % 7u, gy = y % 12u;
  const uint32_t h = vantrel_pattern_hash((x / 7u) * 7919u + (y / 12u) * 104729u + seed * 15485863u);
  if ((h & 7u) == 0 || gx > 4u || gy < 2u || gy > 10u) return 0xffffffu;
  const int ink = (gx == 0 && (h & 0x10u)) || (gx == 4 && (h & 0x20u)) || (gy == 2 && (h & 0x40u)) ||
                  (gy == 6 && (h & 0x80u)) || (gy == 10 && (h & 0x100u)) || (gx == 2 && (h & 0x200u));
  return ink ? colours[(h >> 12) & 3u] : 0xffffffu;
}

#endif
