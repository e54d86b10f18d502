import test from 'node:test';
import assert from 'node:assert/strict';

// A track processor whose reader hands out the frames the test pushes, and paints the test runs.
const pending = [];
let deliver = null;
globalThis.MediaStreamTrackProcessor = class {
  constructor() {
    this.readable = {
      getReader: () => ({
        read: () => new Promise((resolve) => {
          if (pending.length) resolve({ value: pending.shift(), done: false });
          else deliver = resolve;
        }),
        cancel: async () => {},
      }),
    };
  }
};
let paints = [];
globalThis.requestAnimationFrame = (callback) => {
  paints.push(callback);
  return paints.length;
};
globalThis.cancelAnimationFrame = () => {};

const { VideoFeed } = await import('../app/src/video-feed.js');

function frame(n) {
  return { n, displayWidth: 320, displayHeight: 240, closed: false, close() { this.closed = true; } };
}

async function decoded(f) {
  if (deliver) {
    const resolve = deliver;
    deliver = null;
    resolve({ value: f, done: false });
  } else {
    pending.push(f);
  }
  await new Promise((resolve) => setImmediate(resolve));
}

function paint() {
  const due = paints;
  paints = [];
  for (const callback of due) callback();
}

test('pictures decoded within one paint are drawn on consecutive paints; the oldest gives way past two', async () => {
  const shown = [];
  const feed = new VideoFeed({ clone: () => ({ stop() {} }) }, 7, null, (picture) => shown.push(picture.n), 'frames');
  await decoded(frame(1));
  await decoded(frame(2)); // a burst: both before the page paints
  paint();
  assert.deepEqual(shown, [1]);
  paint();
  assert.deepEqual(shown, [1, 2], 'the second picture of a burst waits one paint, it is not replaced');
  paint();
  assert.deepEqual(shown, [1, 2], 'nothing is drawn twice');

  const third = [frame(3), frame(4), frame(5)];
  for (const f of third) await decoded(f);
  paint();
  paint();
  assert.deepEqual(shown, [1, 2, 4, 5]);
  assert.equal(third[0].closed, true, 'the dropped picture is closed');
  assert.equal(feed.replaced, 1);
  assert.equal(feed.presented, 4);

  await decoded(frame(6));
  feed.stop();
  paint();
  assert.deepEqual(shown, [1, 2, 4, 5], 'a stopped feed draws nothing more');
});
