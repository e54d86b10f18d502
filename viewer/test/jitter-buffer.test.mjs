import test from 'node:test';
import assert from 'node:assert/strict';
import { JitterBuffer } from '../app/src/jitter-buffer.js';
import { withFades } from '../app/src/audio-player.js';

const FRAMES = 960; // 20 ms at 48 kHz
const BLOCK = 0.02;
const close = (a, b, eps = 1e-9) => Math.abs(a - b) < eps;

// Feeds blocks arriving at the given times and positions; returns their start times.
function play(buffer, arrivals) {
  return arrivals.map(({ at, position }) => ({ at, position, start: buffer.schedule(position, FRAMES, at) }));
}

function steady(count, { from = 0, period = BLOCK, firstPosition = 0, t0 = 1 } = {}) {
  return Array.from({ length: count }, (_, i) => ({ at: t0 + i * period, position: firstPosition + (from + i) * FRAMES }));
}

function assertContiguous(results) {
  for (let i = 1; i < results.length; i += 1) {
    const gap = results[i].start - results[i - 1].start;
    assert.ok(close(gap, BLOCK, 1e-6), `block ${i} starts ${gap * 1000} ms after the one before`);
  }
}

test('a steady stream plays back to back, the target delay behind its arrival', () => {
  const buffer = new JitterBuffer({ targetDelay: 0.12 });
  const results = play(buffer, steady(200));
  assert.ok(close(results[0].start, 1.12));
  assertContiguous(results);
  assert.equal(buffer.stats.late, 0);
  assert.ok(close(buffer.depth(results.at(-1).at), 0.12 + BLOCK, 1e-6));
});

test('blocks held up behind a large frame and then arriving in a burst still play without a gap', () => {
  const buffer = new JitterBuffer({ targetDelay: 0.12 });
  const arrivals = steady(300);
  // Every second block 50..55 arrive together 100 ms late.
  for (let second = 0; second < 5; second += 1) {
    for (let i = 0; i < 5; i += 1) arrivals[second * 50 + 10 + i].at = arrivals[second * 50 + 14].at + 0.1 - BLOCK * 4;
  }
  const results = play(buffer, arrivals);
  assertContiguous(results);
  assert.equal(buffer.stats.late, 0);
});

test('a late block restarts playback further ahead and the target relaxes slowly afterwards', () => {
  const buffer = new JitterBuffer({ targetDelay: 0.12, quietPeriod: 10, lowerStep: 0.01, raiseStep: 0.04 });
  const before = play(buffer, steady(50));
  // The network stalls for 300 ms, longer than the buffer, then delivers everything late.
  const stallEnd = before.at(-1).at + 0.3;
  const burst = Array.from({ length: 15 }, (_, i) => ({ at: stallEnd, position: (50 + i) * FRAMES }));
  const after = play(buffer, burst);
  assert.equal(buffer.stats.late, 1);
  assert.ok(close(buffer.target, 0.16));
  assert.ok(close(after[0].start, stallEnd + 0.16), 'restarted a full (raised) target ahead');
  // What came in the burst beyond target + 100 ms is dropped rather than played ever later.
  assertContiguous(after.filter((r) => r.start !== null));
  assert.ok(after.some((r) => r.start === null));
  assert.ok(buffer.depth(stallEnd) <= buffer.target + 0.1 + BLOCK + 1e-9, `depth ${buffer.depth(stallEnd)}`);
  assert.equal(buffer.stats.catchUps, 1);
  // Sixty quiet seconds: the target steps back down to where it began, and the buffer follows.
  const rest = play(buffer, steady(3000, { from: 65, t0: stallEnd + BLOCK }));
  assert.ok(close(buffer.target, 0.12), `target ${buffer.target}`);
  const depth = buffer.depth(rest.at(-1).at);
  assert.ok(depth < 0.12 + 0.04 + 2 * BLOCK, `depth ${depth}`);
});

test('a gap in positions stays silent for exactly the missing time', () => {
  const buffer = new JitterBuffer();
  const first = play(buffer, steady(10));
  // Blocks 10 and 11 never come (the host dropped them); block 12 arrives on time.
  const next = play(buffer, steady(10, { from: 12, t0: 1 + 12 * BLOCK }));
  assert.ok(close(next[0].start - first.at(-1).start, 3 * BLOCK, 1e-6));
  assertContiguous(next);
  assert.equal(buffer.stats.late, 0);
});

test('a capture restart at position 0 continues right after what is scheduled', () => {
  const buffer = new JitterBuffer();
  const first = play(buffer, steady(50, { firstPosition: 5 * 48000 }));
  const restarted = play(buffer, steady(50, { t0: first.at(-1).at + BLOCK }));
  assert.ok(close(restarted[0].start - first.at(-1).start, BLOCK, 1e-6));
  assertContiguous(restarted);
  assert.equal(buffer.stats.late, 0);
  assert.equal(buffer.stats.restarts, 1);
  // A jump far ahead does not leave seconds of silence either.
  const jumped = play(buffer, steady(5, { firstPosition: 3600 * 48000, t0: restarted.at(-1).at + BLOCK }));
  assert.ok(close(jumped[0].start - restarted.at(-1).start, BLOCK, 1e-6));
});

test('a small clock difference between host and browser never lets the delay drift', () => {
  for (const period of [BLOCK * 0.995, BLOCK * 1.005]) {
    const buffer = new JitterBuffer({ targetDelay: 0.12 });
    const results = play(buffer, steady(6000, { period })); // two minutes
    const depth = buffer.depth(results.at(-1).at);
    assert.ok(depth > 0 && depth < buffer.target + 0.04 + 2 * BLOCK, `period ${period}: depth ${depth}`);
    assert.ok(buffer.target <= 0.5);
    if (period < BLOCK) {
      assert.ok(buffer.stats.skipped > 0, 'a fast host clock is met by skipping blocks');
      assert.equal(buffer.stats.late, 0);
    }
  }
});

test('a browser that plays slower than the host sends catches up: drops with fades, never more than 100 ms over', () => {
  // The audio clock gets 18 ms through for every 20 ms block (a starved audio thread).
  const buffer = new JitterBuffer({ targetDelay: 0.12 });
  let maxDepth = 0;
  const fades = [];
  for (let i = 0; i < 3000; i += 1) {
    const now = 1 + i * 0.018;
    const start = buffer.schedule(i * FRAMES, FRAMES, now);
    if (start !== null) fades.push({ ...buffer.fade });
    maxDepth = Math.max(maxDepth, buffer.depth(now));
  }
  assert.ok(maxDepth <= buffer.target + 0.1 + 2 * BLOCK, `depth up to ${maxDepth}`);
  assert.equal(buffer.stats.late, 0);
  assert.ok(buffer.stats.catchUps >= 5, `${buffer.stats.catchUps} catch-ups`);
  // A tenth of the audio could not be played in time: about that much was dropped.
  const dropped = buffer.stats.caughtUpSeconds + buffer.stats.skipped * BLOCK;
  assert.ok(Math.abs(dropped - 6) < 0.5, `dropped ${dropped} s of 60`);
  // Every cut is a fade out followed by a fade in.
  const outs = fades.filter((f) => f.out).length;
  const ins = fades.filter((f) => f.in).length;
  assert.equal(outs, buffer.stats.catchUps);
  assert.ok(ins === outs || ins === outs - 1);
});

test('fades ramp the edges of a block around a cut and leave the rest alone', () => {
  const block = new Float32Array(960).fill(1);
  assert.equal(withFades(block, { in: false, out: false }, 48000), block);
  const faded = withFades(block, { in: true, out: true }, 48000);
  assert.equal(faded[0], 0);
  assert.ok(faded[959] < 0.01);
  assert.equal(faded[480], 1);
  assert.ok(faded[72] > 0.4 && faded[72] < 0.6, 'halfway through a 3 ms ramp');
  assert.equal(block[0], 1, 'the received samples are not changed');
});
