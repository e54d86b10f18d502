"""The binary messages of the host's "frames" data channel, as a client reads them: frame chunks
(type 1, 37-byte big-endian header, at most 8192 bytes of JPEG) reassembled into JPEG files, and
audio blocks (type 2, 17-byte header, float32 little-endian interleaved stereo)."""

import os
import struct

FRAME_HEADER = struct.Struct(">BIHHIIIQQ")  # 37 bytes
AUDIO_HEADER = struct.Struct(">BQII")  # 17 bytes


class Frames:
    """Reassembles frame chunks by sequence number and chunk index."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.partial = {}  # seq -> {"count", "chunks": {index: bytes}, ...}
        self.windows = {}  # window id -> {"count", "width", "height", "last_seq", "bytes"}
        self.errors = []

    def on_chunk(self, message):
        if len(message) < FRAME_HEADER.size:
            self.errors.append(f"short chunk of {len(message)} bytes")
            return
        (_, seq, count, index, width, height, total, window, stamp) = FRAME_HEADER.unpack_from(message)
        payload = message[FRAME_HEADER.size:]
        if len(payload) > 8192 or index >= count:
            self.errors.append(f"bad chunk {index}/{count} of {len(payload)} bytes")
            return
        entry = self.partial.setdefault(seq, {"count": count, "chunks": {}, "width": width,
                                              "height": height, "total": total, "window": window})
        entry["chunks"][index] = payload
        if len(entry["chunks"]) < count:
            return
        del self.partial[seq]
        jpeg = b"".join(entry["chunks"][i] for i in range(count))
        if len(jpeg) != total:
            self.errors.append(f"frame {seq}: {len(jpeg)} bytes, header says {total}")
            return
        if not jpeg.startswith(b"\xff\xd8") or not jpeg.endswith(b"\xff\xd9"):
            self.errors.append(f"frame {seq}: not a JPEG")
            return
        info = self.windows.setdefault(window, {"count": 0})
        info.update(count=info["count"] + 1, width=width, height=height, last_seq=seq, bytes=total)
        path = os.path.join(self.out_dir, f"window-{window}.jpg")
        with open(path + ".tmp", "wb") as f:
            f.write(jpeg)
        os.replace(path + ".tmp", path)
        # Drop partial frames that a newer complete one has superseded.
        for old in [s for s in self.partial if s < seq]:
            del self.partial[old]


class Audio:
    """Collects audio blocks and estimates the left channel's frequency."""

    def __init__(self):
        self.blocks = 0
        self.positions = []
        self.sizes = set()
        self.frames = set()
        self.samples = []  # left channel of the latest blocks

    def on_block(self, message):
        if len(message) < AUDIO_HEADER.size:
            return
        (_, position, frames, length) = AUDIO_HEADER.unpack_from(message)
        data = message[AUDIO_HEADER.size:]
        self.blocks += 1
        self.sizes.add(length)
        self.frames.add(frames)
        if len(self.positions) < 1000:
            self.positions.append(position)
        values = struct.unpack(f"<{len(data) // 4}f", data[: len(data) // 4 * 4])
        self.samples.extend(values[0::2])
        del self.samples[:-48000]

    def frequency(self):
        samples = self.samples
        if len(samples) < 4800:
            return None
        crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
        return crossings * 48000 / len(samples)

    def peak(self):
        return max((abs(s) for s in self.samples), default=0.0)
