import test from 'node:test';
import assert from 'node:assert/strict';
import { DecodeScheduler } from '../app/src/decode-scheduler.js';

// Decodes that finish only when the test says so.
function harness(maxInFlight = 2) {
  const running = [];
  const shown = [];
  const dropped = [];
  const released = [];
  const scheduler = new DecodeScheduler({
    maxInFlight,
    decode: (frame) => new Promise((resolve, reject) => running.push({ frame, resolve, reject })),
    onDecoded: (frame, image) => shown.push([frame.windowId, frame.sequence, image]),
    onDropped: (frame, reason) => dropped.push([frame.windowId, frame.sequence, reason]),
    release: (image) => released.push(image),
  });
  const finish = async (sequence, fail = false) => {
    const index = running.findIndex((r) => r.frame.sequence === sequence);
    const [entry] = running.splice(index, 1);
    if (fail) entry.reject(new Error('corrupt'));
    else entry.resolve(`img${sequence}`);
    await new Promise((r) => setImmediate(r));
  };
  return { scheduler, running, shown, dropped, released, finish };
}

const frame = (sequence, windowId = 'w') => ({ sequence, windowId });

test('two decodes run at once and only the newest frame waits', async () => {
  const h = harness();
  for (let s = 1; s <= 6; s += 1) h.scheduler.submit(frame(s));
  assert.deepEqual(h.running.map((r) => r.frame.sequence), [1, 2]);
  assert.equal(h.scheduler.waitingCount, 1);
  assert.deepEqual(h.dropped.map((d) => d[1]), [3, 4, 5]);
  await h.finish(1);
  assert.deepEqual(h.running.map((r) => r.frame.sequence), [2, 6]);
  await h.finish(2);
  await h.finish(6);
  assert.deepEqual(h.shown.map((s) => s[1]), [1, 2, 6]);
  assert.equal(h.scheduler.inFlight, 0);
});

test('a decode that finishes after a newer one of its window is released, not shown', async () => {
  const h = harness();
  h.scheduler.submit(frame(1));
  h.scheduler.submit(frame(2));
  await h.finish(2);
  await h.finish(1);
  assert.deepEqual(h.shown.map((s) => s[1]), [2]);
  assert.deepEqual(h.released, ['img1']);
});

test('each window keeps its own waiting frame and windows take turns', async () => {
  const h = harness(1);
  h.scheduler.submit(frame(1, 'a'));
  h.scheduler.submit(frame(2, 'a'));
  h.scheduler.submit(frame(3, 'b'));
  h.scheduler.submit(frame(4, 'a'));
  assert.deepEqual(h.dropped.map((d) => d[1]), [2]);
  await h.finish(1);
  assert.deepEqual(h.running.map((r) => r.frame.sequence), [4], 'a started waiting first, it goes first');
  await h.finish(4);
  await h.finish(3);
  assert.deepEqual(h.shown.map((s) => `${s[0]}${s[1]}`), ['a1', 'a4', 'b3']);
});

test('a failed decode frees its slot; a reset discards late results', async () => {
  const h = harness();
  h.scheduler.submit(frame(1));
  h.scheduler.submit(frame(2));
  h.scheduler.submit(frame(3));
  await h.finish(1, true);
  assert.match(h.dropped[0][2], /decode failed: corrupt/);
  assert.deepEqual(h.running.map((r) => r.frame.sequence), [2, 3]);
  h.scheduler.reset();
  await h.finish(2);
  await h.finish(3);
  assert.deepEqual(h.shown, []);
  assert.deepEqual(h.released, ['img2', 'img3']);
  h.scheduler.submit(frame(1));
  await h.finish(1);
  assert.deepEqual(h.shown.map((s) => s[1]), [1], 'numbering may start over after a reset');
});
