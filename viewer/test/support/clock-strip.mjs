// Reads the wall-clock time that vantrel-test-window --animate --clock paints into the top-left
// corner of each frame (tests/tools/clock_strip.h has the layout): 48 bits, most significant
// first, each as two 8x8 blocks side by side, white-black for 1 and black-white for 0.
//
// `luma(x, y)` gives the brightness 0..255 at image pixel (x, y); the scales are image pixels per
// window pixel (a view drawn smaller or larger than the window). Returns the number (ms since the
// epoch), or null when a bit's two blocks do not clearly differ. The function uses nothing from
// outside itself, so its source text also runs in a page: page.evaluate(`(${readClockStrip})(...)`).
export function readClockStrip(luma, scaleX = 1, scaleY = 1) {
  const BITS = 48;
  const BLOCK = 8;
  const y = Math.floor(BLOCK * scaleY);
  let value = 0;
  for (let bit = 0; bit < BITS; bit += 1) {
    const first = luma(Math.floor((bit * 2 * BLOCK + BLOCK / 2) * scaleX), y);
    const second = luma(Math.floor(((bit * 2 + 1) * BLOCK + BLOCK / 2) * scaleX), y);
    if (Math.abs(first - second) < 96) return null;
    value = value * 2 + (first > second ? 1 : 0); // 48 bits stay exact in a double
  }
  return value;
}
