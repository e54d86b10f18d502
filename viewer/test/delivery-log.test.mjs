import test from 'node:test';
import assert from 'node:assert/strict';
import { DeliveryLog } from '../app/src/delivery-log.js';
import { deliveryFigures } from './e2e/delivery-figures.mjs';
import { glassFigures, mediaFigures } from './e2e/glass-figures.mjs';

const frame = (sequence, timestampMs) => ({ windowId: '5', sequence, timestampMs, data: new Uint8Array(1000) });
const block = (position) => ({ position: BigInt(position), frameCount: 960 });

test('a cursor hands out each entry once, and only those still kept', () => {
  const log = new DeliveryLog({ limit: 3 });
  log.frameShown(frame(1, 100), 150);
  const { cursor } = log.since();
  for (let seq = 2; seq <= 5; seq += 1) log.frameShown(frame(seq, seq * 100), seq * 100 + 50);
  log.audioBlock(block(0), 500);
  const later = log.since(cursor);
  // Entries 2..5 came after the cursor; only the last 3 are kept.
  assert.deepEqual(later.shown.map((e) => e.sequence), [3, 4, 5]);
  assert.deepEqual(later.audio, [{ position: 0, frameCount: 960, atMs: 500 }]);
  assert.deepEqual(log.since(later.cursor), { cursor: later.cursor, completed: [], shown: [], audio: [] });
});

test('figures: delay of shown frames, audio gaps within a capture run, restarts apart', () => {
  const log = new DeliveryLog();
  log.frameCompleted(frame(1, 1000), 1040);
  log.frameShown(frame(1, 1000), 1070);
  log.frameShown(frame(2, 0), 1100); // no host timestamp: no delay
  const positions = [[960, 20], [2880, 80], [0, 100], [960, 120]];
  for (const [position, at] of positions) log.audioBlock(block(position), at);
  const figures = deliveryFigures(log.since(), 2, { position: 0, frameCount: 960, atMs: 0 });
  assert.equal(figures.fps_shown, 1);
  assert.equal(figures.delay_ms.max, 70);
  assert.equal(figures.complete_delay_ms.p50, 40);
  assert.equal(figures.audio.blocks, 4);
  assert.equal(figures.audio.position_gaps, 1);
  assert.equal(figures.audio.missing_frames, 960);
  assert.equal(figures.audio.restarts, 1);
  assert.equal(figures.audio.arrival_gap_ms.max, 60);
  assert.equal(figures.audio.delay_moved_ms, 20); // 2880 came 20 ms later than 960 had
});

test('glass figures: delays of the stretch only, freezes counted at its edges too', () => {
  const probe = {
    samples: [{ atMs: 900, clockMs: 0 }, { atMs: 1100, clockMs: 1040 }, { atMs: 1400, clockMs: 1300 }],
    unreadable: 2,
  };
  // Pictures at 1100, 1400, 1450 in [1000, 1800]: gaps 100, 300, 50 and 350 to the end.
  const figures = glassFigures(probe, [900, 1400, 1100, 1450], 1000, 1800);
  assert.deepEqual(figures.glass_ms, { p50: 60, p95: 100, max: 100 });
  assert.equal(figures.clock_reads, 2);
  assert.equal(figures.clock_unreadable, 2);
  assert.equal(figures.freezes, 2);
  assert.equal(figures.freeze_ms_total, 650);
  assert.equal(figures.longest_gap_ms, 350);
  assert.equal(glassFigures(null, [], 0, 1000).freezes, 1); // nothing shown: one long freeze
});

test('media figures: bit rate and concealed share over the stretch from the running counters', () => {
  const summary = (videoBytes, audioBytes, concealed, received) => ({
    rttMs: 1,
    video: [{ codec: 'VP8', width: 1280, height: 800, fps: 30, counters: { bytesReceived: videoBytes } }],
    audio: { codec: 'opus', counters: { bytesReceived: audioBytes, concealedSamples: concealed, totalSamplesReceived: received } },
  });
  const figures = mediaFigures(summary(1000, 500, 100, 48000), summary(251000, 16500, 580, 96000), 2);
  assert.equal(figures.kbps, 1064); // (250000 + 16000) bytes in 2 s
  assert.equal(figures.audio_concealed_percent, 1);
  assert.equal(figures.video.codec, 'VP8');
  assert.equal(mediaFigures(null, null, 2), null);
});
