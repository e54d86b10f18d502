"""The client-side measuring of tests/peers (stream_metrics.py, jpeg_quality.py): what the wan
benchmark's figures rest on."""

import io
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from jpeg_quality import estimate_quality  # noqa: E402
from stream_metrics import StreamMetrics  # noqa: E402
from vantrel_wire import AUDIO_HEADER, FRAME_HEADER  # noqa: E402


def jpeg_at(quality, subsampling=0):
    from PIL import Image
    image = Image.radial_gradient("L").convert("RGB").resize((64, 48))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=quality, subsampling=subsampling)
    return out.getvalue()


def chunk(seq, index, count, stamp, window=5, payload=b"\x00" * 100):
    return FRAME_HEADER.pack(1, seq, count, index, 64, 48, len(payload) * count, window, stamp) + payload


def block(position, frames=960, length=None):
    length = frames * 8 if length is None else length
    return AUDIO_HEADER.pack(2, position, frames, length) + b"\x00" * length


class JpegQuality(unittest.TestCase):
    def test_the_quality_a_jpeg_was_made_with_is_found_from_its_table(self):
        for quality, subsampling in [(1, 0), (10, 2), (30, 0), (49, 0), (50, 2), (75, 0), (95, 0), (100, 0)]:
            with self.subTest(quality=quality):
                self.assertEqual(estimate_quality(jpeg_at(quality, subsampling)), quality)

    def test_a_truncated_or_foreign_file_has_no_quality(self):
        self.assertIsNone(estimate_quality(b"\xff\xd8\xff\xda\x00\x02"))
        self.assertIsNone(estimate_quality(b"not a jpeg"))


class Frames(unittest.TestCase):
    def test_delay_counts_from_the_earliest_chunk_stamp_to_the_last_chunk(self):
        m = StreamMetrics(0)
        m.on_message(chunk(1, 0, 2, stamp=1000), 1010)
        m.on_message(chunk(1, 1, 2, stamp=1001), 1050)
        window = m.report(2000)["windows"]["5"]
        self.assertEqual(window["frames"], 1)
        self.assertEqual(window["delay_ms"]["max"], 50)
        self.assertEqual(window["incomplete"], 0)

    def test_frames_cut_off_or_never_finished_count_as_incomplete(self):
        m = StreamMetrics(0)
        m.on_message(chunk(1, 0, 3, stamp=100), 110)  # superseded by frame 2
        m.on_message(chunk(2, 0, 1, stamp=130), 140)
        m.on_message(chunk(3, 0, 2, stamp=160), 170)  # still open 2 s later
        self.assertEqual(m.report(1000)["windows"]["5"]["incomplete"], 1)
        self.assertEqual(m.report(2500)["windows"]["5"]["incomplete"], 2)

    def test_a_reset_starts_the_figures_again(self):
        m = StreamMetrics(0)
        m.on_message(chunk(1, 0, 1, stamp=100), 110)
        m.reset(1000)
        m.on_message(chunk(2, 0, 1, stamp=1100), 1110)
        report = m.report(2000)
        self.assertEqual(report["windows"]["5"]["frames"], 1)
        self.assertEqual(report["windows"]["5"]["fps"], 1.0)


class Audio(unittest.TestCase):
    def test_gaps_within_a_capture_run_and_blocks_cut_short(self):
        m = StreamMetrics(0)
        arrivals = [(0, 0), (960, 20), (2880, 100), (0, 120), (960, 140), (1920, 160)]
        for position, at in arrivals:
            m.on_message(block(position), at)
        m.on_message(block(2880, length=100), 180)
        audio = m.report(1000)["audio"]
        self.assertEqual(audio["position_gaps"], 1)  # 1920 is missing; 0 after 2880 is a new run
        self.assertEqual(audio["missing_frames"], 960)
        self.assertEqual(audio["restarts"], 1)
        self.assertEqual(audio["partial_blocks"], 1)
        self.assertEqual(audio["blocks"], 7)
        self.assertEqual(audio["arrival_gap_ms"]["max"], 80)
        self.assertEqual(audio["arrival_gap_ms"]["p50"], 20)
        self.assertEqual(audio["delay_moved_ms"], 40)  # 2880 came 40 ms later than 0 and 960 had

    def test_the_delay_grows_while_blocks_queue_up_and_not_while_whole_ones_are_dropped(self):
        for name, arrivals, moved in [
            ("in time", [(i * 960, i * 20) for i in range(10)], 0),
            ("queued", [(i * 960, i * 100) for i in range(10)], 720),
            ("dropped whole", [(i * 4800, i * 100) for i in range(10)], 0),
        ]:
            with self.subTest(name):
                m = StreamMetrics(0)
                for position, at in arrivals:
                    m.on_message(block(position), at)
                self.assertEqual(m.report(1000)["audio"]["delay_moved_ms"], moved)


if __name__ == "__main__":
    unittest.main()
