"""The quality setting a JPEG was most likely made with, from its luminance quantisation table:
the encoders we meet (libjpeg, libjpeg-turbo) scale the example table of the JPEG standard
(Annex K) the way the IJG library does, so the quality whose scaled table is closest to the
file's is the one it was made with."""

# Annex K.1 luminance table, in natural (row by row) order.
STANDARD_LUMINANCE = (
    16, 11, 10, 16, 24, 40, 51, 61,
    12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77,
    24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101,
    72, 92, 95, 98, 112, 100, 103, 99,
)

# Natural index of the k-th entry of a table in a DQT segment (zig-zag order).
ZIGZAG = (
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
)


def scaled_table(quality):
    """The IJG library's luminance table for `quality` (1..100), baseline (entries <= 255)."""
    scale = 5000 // quality if quality < 50 else 200 - 2 * quality
    return tuple(min(255, max(1, (value * scale + 50) // 100)) for value in STANDARD_LUMINANCE)


_TABLES = {quality: scaled_table(quality) for quality in range(1, 101)}


def luminance_table(jpeg):
    """Table 0 of the first DQT segments, in natural order; None when there is none before the
    image data."""
    i = 2
    while i + 4 <= len(jpeg):
        if jpeg[i] != 0xFF:
            return None
        marker = jpeg[i + 1]
        length = (jpeg[i + 2] << 8) | jpeg[i + 3]
        if marker == 0xDA:  # start of scan: no more tables
            return None
        if marker == 0xDB:
            j, end = i + 4, i + 2 + length
            while j < end:
                precision, table_id = jpeg[j] >> 4, jpeg[j] & 0x0F
                size = 64 * (2 if precision else 1)
                entries = jpeg[j + 1:j + 1 + size]
                if precision:
                    entries = [(entries[k] << 8) | entries[k + 1] for k in range(0, size, 2)]
                if table_id == 0 and len(entries) == 64:
                    natural = [0] * 64
                    for k, value in enumerate(entries):
                        natural[ZIGZAG[k]] = value
                    return tuple(natural)
                j += 1 + size
        i += 2 + length
    return None


_cache = {}


def estimate_quality(jpeg):
    """The quality 1..100 whose table is closest to the JPEG's, or None without a table."""
    table = luminance_table(jpeg)
    if table is None:
        return None
    if table not in _cache:
        _cache[table] = min(_TABLES, key=lambda q: sum(abs(a - b) for a, b in zip(_TABLES[q], table)))
    return _cache[table]
