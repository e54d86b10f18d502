/* A number (a wall-clock time in ms since the epoch) painted into the top-left corner of an image
 * so that it can be read back from a captured and JPEG-compressed copy of it, even at low
 * quality: 48 bits, most significant first, each as two 8x8 blocks side by side, white-black
 * for 1 and black-white for 0, in a strip 768 pixels wide and 16 high (two rows of blocks). The
 * blocks line up with the 8x8 blocks of a JPEG whose image starts at the window's corner, and a
 * reader checks that the two blocks of every bit differ, so a damaged strip reads as nothing
 * rather than as a wrong time.
 *
 * Readers: tests/peers/clock_strip.py (Python) and viewer/test/support/clock-strip.mjs (JS). */
#ifndef VANTREL_CLOCK_STRIP_H
#define VANTREL_CLOCK_STRIP_H

#include <stddef.h>
#include <stdint.h>

enum {
  VANTREL_CLOCK_STRIP_BITS = 48,
  VANTREL_CLOCK_STRIP_BLOCK = 8,
  VANTREL_CLOCK_STRIP_WIDTH = VANTREL_CLOCK_STRIP_BITS * 2 * VANTREL_CLOCK_STRIP_BLOCK,
  VANTREL_CLOCK_STRIP_HEIGHT = 2 * VANTREL_CLOCK_STRIP_BLOCK,
};

/* Paints `value` into `pixels` (0xRRGGBB words, `width` x `height`, rows of `width` words);
 * does nothing when the image is too small for the strip. */
static inline void vantrel_clock_strip_paint(uint32_t *pixels, unsigned width, unsigned height, uint64_t value) {
  if (width < VANTREL_CLOCK_STRIP_WIDTH || height < VANTREL_CLOCK_STRIP_HEIGHT) return;
  for (unsigned bit = 0; bit < VANTREL_CLOCK_STRIP_BITS; ++bit) {
    const int one = (int)((value >> (VANTREL_CLOCK_STRIP_BITS - 1 - bit)) & 1u);
    for (unsigned half = 0; half < 2; ++half) {
      const uint32_t colour = (half == 0) == (one != 0) ? 0xffffffu : 0x000000u;
      const unsigned x0 = (bit * 2 + half) * VANTREL_CLOCK_STRIP_BLOCK;
      for (unsigned y = 0; y < VANTREL_CLOCK_STRIP_HEIGHT; ++y)
        for (unsigned x = x0; x < x0 + VANTREL_CLOCK_STRIP_BLOCK; ++x) pixels[(size_t)y * width + x] = colour;
    }
  }
}

#endif
