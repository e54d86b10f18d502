"""What a client sees of the host's stream over a measurement interval, from the messages of the
"frames" data channel and the time each arrived (same machine clock as the host's timestamps):

- frames: per window, the frames completed per second, the delay of each (the wall-clock time its
  last chunk arrived minus the timestamp in its chunk headers), the frames that were started but
  superseded by a newer one or never finished, their size and JPEG quality;
- audio: blocks per second, position gaps (a block whose position is not the previous position
  plus its frame count, within one capture run), blocks cut short, the time between consecutive
  blocks' arrival, and how far the audio's delay moved (the largest change, within one capture
  run, of a block's arrival time minus the time of its position: it grows while blocks queue up
  behind the link, and stays put while they arrive in time or are dropped whole);
- bytes: everything received, as kbit/s, and the video and audio shares.
"""

import math

from jpeg_quality import estimate_quality
from vantrel_wire import AUDIO_HEADER, FRAME_HEADER

# A frame still incomplete this long after its first chunk counts as never finished.
UNFINISHED_AFTER_MS = 2000
SAMPLE_RATE = 48000


def percentile(values, fraction):
    """The nearest-rank percentile of `values` (None when empty)."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, math.ceil(fraction * len(ordered)) - 1))
    return ordered[rank]


def spread(values):
    return {"p50": percentile(values, 0.50), "p95": percentile(values, 0.95),
            "p99": percentile(values, 0.99), "max": max(values) if values else None}


class StreamMetrics:
    def __init__(self, now_ms):
        self.partial = {}  # (window, seq) -> {"count", "seen", "stamp", "started", "bytes", "quality"}
        self.last_seq = {}  # window -> the sequence number of its newest chunk
        self.audio_position = None  # (position, frames) of the last audio block
        self.audio_arrival = None
        self.reset(now_ms)

    def reset(self, now_ms):
        """Starts a new interval. Frames and audio runs in progress carry over."""
        self.started_ms = now_ms
        self.bytes = {"video": 0, "audio": 0, "other": 0}
        self.windows = {}
        self.audio = {"blocks": 0, "position_gaps": 0, "missing_frames": 0, "partial_blocks": 0,
                      "restarts": 0, "arrival_gaps_ms": [], "delay_moved_ms": 0.0}
        self.audio_lag = None  # (lowest, highest) arrival minus position time in this run

    def window(self, window_id):
        return self.windows.setdefault(window_id, {
            "frames": 0, "delays_ms": [], "incomplete": 0, "bytes": 0, "qualities": [],
            "width": 0, "height": 0})

    def on_message(self, message, now_ms):
        if message and message[0] == 1:
            self.bytes["video"] += len(message)
            self.on_chunk(message, now_ms)
        elif message and message[0] == 2:
            self.bytes["audio"] += len(message)
            self.on_audio(message, now_ms)
        else:
            self.bytes["other"] += len(message)

    def on_chunk(self, message, now_ms):
        if len(message) < FRAME_HEADER.size:
            return
        (_, seq, count, index, width, height, total, window, stamp) = FRAME_HEADER.unpack_from(message)
        # The channel is ordered: a chunk of a newer frame means the older ones will not finish.
        if self.last_seq.get(window) != seq:
            for key in [k for k in self.partial if k[0] == window and k[1] != seq]:
                del self.partial[key]
                self.window(window)["incomplete"] += 1
            self.last_seq[window] = seq
        entry = self.partial.setdefault((window, seq), {
            "count": count, "seen": set(), "stamp": stamp, "started": now_ms, "bytes": total, "quality": None})
        entry["seen"].add(index)
        entry["stamp"] = min(entry["stamp"], stamp)
        if index == 0:
            entry["quality"] = estimate_quality(message[FRAME_HEADER.size:])
        if len(entry["seen"]) < entry["count"]:
            return
        del self.partial[(window, seq)]
        info = self.window(window)
        info["frames"] += 1
        info["delays_ms"].append(now_ms - entry["stamp"])
        info["bytes"] += entry["bytes"]
        info["width"], info["height"] = width, height
        if entry["quality"] is not None:
            info["qualities"].append(entry["quality"])

    def on_audio(self, message, now_ms):
        if len(message) < AUDIO_HEADER.size:
            self.audio["partial_blocks"] += 1
            return
        (_, position, frames, length) = AUDIO_HEADER.unpack_from(message)
        if length != frames * 8 or len(message) - AUDIO_HEADER.size != length:
            self.audio["partial_blocks"] += 1
        self.audio["blocks"] += 1
        if self.audio_arrival is not None:
            self.audio["arrival_gaps_ms"].append(now_ms - self.audio_arrival)
        self.audio_arrival = now_ms
        if self.audio_position is not None:
            expected = self.audio_position[0] + self.audio_position[1]
            if position < self.audio_position[0]:
                self.audio["restarts"] += 1  # the host started its capture again
                self.audio_lag = None
            elif position != expected:
                self.audio["position_gaps"] += 1
                self.audio["missing_frames"] += max(0, position - expected)
        self.audio_position = (position, frames)
        lag = now_ms - position * 1000 / SAMPLE_RATE
        low, high = self.audio_lag or (lag, lag)
        self.audio_lag = (min(low, lag), max(high, lag))
        self.audio["delay_moved_ms"] = max(self.audio["delay_moved_ms"], self.audio_lag[1] - self.audio_lag[0])

    def report(self, now_ms):
        seconds = max(1e-3, (now_ms - self.started_ms) / 1000)
        windows = {}
        for window_id, info in self.windows.items():
            unfinished = sum(1 for (w, _), e in self.partial.items()
                             if w == window_id and now_ms - e["started"] > UNFINISHED_AFTER_MS)
            qualities = info["qualities"]
            windows[str(window_id)] = {
                "frames": info["frames"],
                "fps": info["frames"] / seconds,
                "incomplete": info["incomplete"] + unfinished,
                "delay_ms": spread(info["delays_ms"]),
                "kbytes_per_frame": info["bytes"] / 1024 / info["frames"] if info["frames"] else None,
                "quality": {"last": qualities[-1] if qualities else None,
                            "median": percentile(qualities, 0.5),
                            "min": min(qualities) if qualities else None},
                "width": info["width"],
                "height": info["height"],
            }
        audio = dict(self.audio)
        gaps = audio.pop("arrival_gaps_ms")
        audio["blocks_per_second"] = audio["blocks"] / seconds
        audio["arrival_gap_ms"] = spread(gaps)
        total = sum(self.bytes.values())
        return {
            "seconds": seconds,
            "bytes": total,
            "kbps": total * 8 / 1000 / seconds,
            "video_kbps": self.bytes["video"] * 8 / 1000 / seconds,
            "audio_kbps": self.bytes["audio"] * 8 / 1000 / seconds,
            "windows": windows,
            "audio": audio,
        }
