// Reads the golden files the host's own serializers wrote (tests/tools/golden_writer.cpp; CTest
// runs it first and passes its directory in VANTREL_GOLDEN_DIR) and checks that the viewer
// reads and writes the very same bytes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  encodeJoinSession, encodeLeaveSession, encodePing, encodeRelay, parseAudioBlock, parseFrameChunk,
  parseHostPayload, parseServerMessage, selectWindowPayload,
} from '../app/src/protocol.js';
import { FrameAssembler } from '../app/src/frame-assembler.js';
import { keyEvent, mouseDown, mouseMove, mouseUp, scroll } from '../app/src/input-events.js';
import { buildAudioMessage, buildFrameChunks, patternBytes } from './support/wire.mjs';

const dir = process.env.VANTREL_GOLDEN_DIR;
const skip = dir ? false
  : 'VANTREL_GOLDEN_DIR is not set: run through CTest (write_golden_files writes the files) or set it to a directory golden_writer filled';
if (!dir && process.env.VANTREL_REQUIRE_GOLDEN) throw new Error('VANTREL_GOLDEN_DIR must be set');

const read = (name) => {
  const path = join(dir, name);
  assert.ok(existsSync(path), `${path} is missing`);
  return new Uint8Array(readFileSync(path));
};
const lines = (name) => Buffer.from(read(name)).toString('utf8').split('\n').filter(Boolean);
const HOST = '0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f';
const SESSION = '3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63';

test('frame chunks from the host parse and reassemble, and match the test encoder byte for byte', { skip }, () => {
  const files = [0, 1, 2].map((i) => read(`frame_chunk_${i}.bin`));
  assert.equal(existsSync(join(dir, 'frame_chunk_3.bin')), false);
  const jpeg = patternBytes(20000);
  const ours = buildFrameChunks({
    sequence: 0xfffffffe, width: 1280, height: 720, windowId: 0x0123456789abcdefn, timestampMs: 1700000000123, jpeg,
  });
  files.forEach((bytes, i) => assert.deepEqual(bytes, ours[i], `chunk ${i}`));
  const assembler = new FrameAssembler();
  const parsed = files.map((bytes) => parseFrameChunk(bytes));
  assert.deepEqual(parsed.map((c) => [c.chunkIndex, c.chunkCount, c.payload.byteLength]), [[0, 3, 8192], [1, 3, 8192], [2, 3, 3616]]);
  const frame = [parsed[1], parsed[2], parsed[0]].map((c) => assembler.push(c)).find(Boolean);
  assert.equal(frame.windowId, '81985529216486895');
  assert.equal(frame.sequence, 0xfffffffe);
  assert.equal(frame.timestampMs, 1700000000123);
  assert.deepEqual([frame.width, frame.height], [1280, 720]);
  assert.deepEqual(frame.data, jpeg);
});

test('the host audio block parses to the samples it was built from', { skip }, () => {
  const bytes = read('audio_block.bin');
  assert.equal(bytes.byteLength, 7697);
  const samples = [];
  for (let i = 0; i < 960; i += 1) samples.push(i / 960, -i / 1920);
  assert.deepEqual(bytes, buildAudioMessage(2 ** 33 + 960, samples));
  const block = parseAudioBlock(bytes);
  assert.equal(block.position, 2 ** 33 + 960);
  assert.equal(block.frameCount, 960);
  for (let i = 0; i < 960; i += 1) {
    assert.equal(block.channels[0][i], Math.fround(i / 960));
    assert.equal(block.channels[1][i], Math.fround(-i / 1920));
  }
});

test('the viewer writes signaling messages exactly as the protocol library does', { skip }, () => {
  const expected = lines('client_messages.jsonl');
  assert.deepEqual([
    encodeJoinSession(SESSION, ''),
    encodeJoinSession(SESSION, 'p"w é'),
    encodeLeaveSession(),
    encodePing(),
    encodeRelay(HOST, selectWindowPayload('4242')),
  ], expected);
});

test('input events have the host record encoding\'s keys, order and values', { skip }, () => {
  const expected = lines('input_events.jsonl').map((line) => JSON.stringify(JSON.parse(line)));
  const ours = [
    mouseMove(412.5, 88),
    mouseDown('left', 412.5, 88),
    mouseUp('right', 0, 799),
    mouseDown('middle', 1.25, 2),
    scroll(0, -3, 10, 20),
    keyEvent(true, 'Enter', { shift: true, command: true }),
    keyEvent(false, 'KeyA', {}),
  ].map((event) => JSON.stringify(event));
  assert.deepEqual(ours, expected);
});

test('every server message the protocol library writes is understood', { skip }, () => {
  const messages = lines('server_messages.jsonl').map((line) => {
    const parsed = parseServerMessage(line);
    assert.ok(parsed.ok, `${line}: ${parsed.error}`);
    return parsed.message;
  });
  assert.deepEqual(messages.map((m) => m.type), [
    'registered', 'peer_joined', 'peer_left', 'window_list', 'relay', 'relay', 'relay', 'relay', 'relay',
    'error', 'pong', 'kicked', 'kicked', 'session_status',
  ]);
  assert.equal(messages[0].session_id, SESSION);
  assert.deepEqual(messages[3].windows, [
    { windowId: '4242', pid: 567, title: 'Mix "A" – \u0001', appName: 'Pro Tools', permission: 'interact', width: 1280, height: 800 },
    { windowId: '77', pid: 567, title: '', appName: 'Pro Tools', permission: 'mix_control', width: 400, height: 300 },
  ]);
  const payloads = messages.slice(4, 9).map((m) => {
    assert.equal(m.from, HOST);
    return parseHostPayload(m.payload);
  });
  assert.deepEqual(payloads, [
    { kind: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n' },
    { kind: 'ice', candidate: { candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'abcd' } },
    { kind: 'window_selected', success: true, windowId: '4242' },
    { kind: 'window_deselected', success: false, windowId: '77' },
    { kind: 'capture_windows', windowIds: ['4242', '77'] },
  ]);
  assert.equal(messages[9].code, 'invalid_password');
  assert.equal(messages[11].reason, null);
  assert.equal(messages[12].reason, 'bye');
});
