import test from 'node:test';
import assert from 'node:assert/strict';
import { FrameAssembler } from '../app/src/frame-assembler.js';
import { parseFrameChunk } from '../app/src/protocol.js';
import { isNewerSequence } from '../app/src/sequence.js';
import { buildFrameChunks, patternBytes } from './support/wire.mjs';

function chunksOf(sequence, { windowId = 9, length = 20000, seed = sequence } = {}) {
  const jpeg = patternBytes(length, seed);
  const chunks = buildFrameChunks({ sequence, width: 64, height: 32, windowId, timestampMs: 1000 + sequence, jpeg })
    .map((c) => parseFrameChunk(c));
  return { jpeg, chunks };
}

function feed(assembler, chunks) {
  return chunks.map((c) => assembler.push(c)).filter(Boolean);
}

test('a frame is complete only with all its chunks, in whatever order they come', () => {
  const assembler = new FrameAssembler();
  const { jpeg, chunks } = chunksOf(5);
  assert.equal(assembler.push(chunks[2]), null);
  assert.equal(assembler.push(chunks[0]), null);
  assert.equal(assembler.push(chunks[0]), null, 'a repeated chunk does not count twice');
  const frame = assembler.push(chunks[1]);
  assert.deepEqual(frame.data, jpeg);
  assert.equal(frame.windowId, '9');
  assert.equal(frame.sequence, 5);
  assert.equal(frame.width, 64);
  assert.equal(frame.timestampMs, 1005);
});

test('a frame missing a chunk is dropped once a newer frame of its window completes', () => {
  const assembler = new FrameAssembler();
  const a = chunksOf(10);
  const b = chunksOf(11);
  feed(assembler, [a.chunks[0], a.chunks[2]]);
  assert.deepEqual(feed(assembler, b.chunks).map((f) => f.sequence), [11]);
  // The missing chunk arriving late cannot bring the old frame back.
  assert.deepEqual(feed(assembler, [a.chunks[1]]), []);
  assert.equal(assembler.dropped, 1);
});

test('an older frame that completes after a newer one is not delivered', () => {
  const assembler = new FrameAssembler();
  const a = chunksOf(20);
  const b = chunksOf(21);
  feed(assembler, a.chunks.slice(0, 2));
  assert.equal(feed(assembler, b.chunks).length, 1);
  assert.deepEqual(feed(assembler, a.chunks.slice(2)), []);
});

test('windows are assembled independently', () => {
  const assembler = new FrameAssembler();
  const a = chunksOf(30, { windowId: 1 });
  const b = chunksOf(31, { windowId: 2 });
  const frames = feed(assembler, [a.chunks[0], b.chunks[0], a.chunks[1], b.chunks[1], b.chunks[2], a.chunks[2]]);
  assert.deepEqual(frames.map((f) => [f.windowId, f.sequence]), [['2', 31], ['1', 30]]);
});

test('sequence numbers wrap at 2^32', () => {
  assert.ok(isNewerSequence(0, 0xffffffff));
  assert.ok(isNewerSequence(3, 0xfffffffe));
  assert.ok(!isNewerSequence(0xffffffff, 0));
  assert.ok(!isNewerSequence(7, 7));
  const assembler = new FrameAssembler();
  const sequences = [0xfffffffe, 0xffffffff, 0, 1].map((s) => feed(assembler, chunksOf(s).chunks)).flat().map((f) => f.sequence);
  assert.deepEqual(sequences, [0xfffffffe, 0xffffffff, 0, 1]);
  assert.deepEqual(feed(assembler, chunksOf(0xffffffff).chunks), [], 'the frame before the wrap is old now');
});

test('chunks that disagree with their frame, and endless partial frames, are bounded', () => {
  const assembler = new FrameAssembler();
  const a = chunksOf(40);
  const other = chunksOf(40, { length: 9000 });
  assert.equal(assembler.push(a.chunks[0]), null);
  assert.equal(assembler.push(other.chunks[1]), null, 'same sequence, different length: frame discarded');
  assert.deepEqual(feed(assembler, a.chunks.slice(1)), [], 'the discarded frame never completes');
  for (let s = 100; s < 120; s += 1) assembler.push(chunksOf(s).chunks[0]);
  assert.ok(assembler.windows.get('9').partial.size <= 3);
  assert.equal(feed(assembler, chunksOf(119).chunks.slice(1)).length, 1);
  assembler.reset();
  assert.equal(feed(assembler, chunksOf(3).chunks).length, 1, 'after a reset low numbers are new again');
});
