"""Reads the wall-clock time that vantrel-test-window --animate --clock paints into the top-left
corner of each frame (tests/tools/clock_strip.h has the layout): 48 bits, most significant
first, each as two 8x8 blocks side by side, white-black for 1 and black-white for 0."""

import io

BITS = 48
BLOCK = 8


def read_clock(luma, scale_x=1.0, scale_y=1.0):
    """The number in the strip, or None when a bit's two blocks do not clearly differ.
    `luma(x, y)` gives the brightness 0..255 at image pixel (x, y); the scales are image pixels
    per window pixel (for a scaled copy of the window)."""
    y = int(BLOCK * scale_y)  # the middle of the strip's height
    value = 0
    for bit in range(BITS):
        first = luma(int(((bit * 2) * BLOCK + BLOCK / 2) * scale_x), y)
        second = luma(int(((bit * 2 + 1) * BLOCK + BLOCK / 2) * scale_x), y)
        if abs(first - second) < 96:
            return None
        value = (value << 1) | (1 if first > second else 0)
    return value


def read_clock_from_jpeg(jpeg):
    """The number in the strip of a JPEG frame of the window, or None."""
    from PIL import Image  # only the callers that decode frames need it

    image = Image.open(io.BytesIO(jpeg)).convert("L")
    if image.width < BITS * 2 * BLOCK or image.height < 2 * BLOCK:
        return None
    pixels = image.load()
    return read_clock(lambda x, y: pixels[x, y])
