import test from 'node:test';
import assert from 'node:assert/strict';
import {
  parseFrameChunk, parseAudioBlock, binaryKind, encodeJoinSession, encodeRelay, parseServerMessage,
  parseHostPayload, icePayload, selectWindowPayload, describeServerError, isFatalJoinError, ERROR_CODES,
} from '../app/src/protocol.js';
import { buildFrameChunks, buildAudioMessage, patternBytes } from './support/wire.mjs';

test('frame chunk header fields are read big-endian, including a 64-bit window id', () => {
  const jpeg = patternBytes(20000);
  const chunks = buildFrameChunks({
    sequence: 0xfffffffe, width: 1280, height: 720, windowId: 0x0123456789abcdefn, timestampMs: 1700000000123, jpeg,
  });
  assert.equal(chunks.length, 3);
  const parsed = chunks.map((c) => parseFrameChunk(c.buffer));
  assert.deepEqual(parsed.map((c) => c.payload.byteLength), [8192, 8192, 3616]);
  assert.deepEqual(parsed.map((c) => c.chunkIndex), [0, 1, 2]);
  const first = parsed[0];
  assert.equal(first.sequence, 0xfffffffe);
  assert.equal(first.chunkCount, 3);
  assert.equal(first.width, 1280);
  assert.equal(first.height, 720);
  assert.equal(first.totalLength, 20000);
  assert.equal(first.windowId, '81985529216486895');
  assert.equal(first.timestampMs, 1700000000123);
  assert.deepEqual(parsed[2].payload, jpeg.subarray(16384));
});

test('malformed frame chunks are rejected', () => {
  const good = () => buildFrameChunks({ sequence: 1, width: 2, height: 2, windowId: 5, jpeg: patternBytes(8193) });
  const cases = [
    ['too short for a header', () => good()[0].subarray(0, 36)],
    ['audio type byte', () => { const c = good()[0]; c[0] = 2; return c; }],
    ['payload shorter than its index implies', () => good()[0].subarray(0, 37 + 100)],
    ['last payload too long', () => { const c = good()[1]; const longer = new Uint8Array(c.length + 1); longer.set(c); return longer; }],
    ['index beyond count', () => { const c = good()[1]; new DataView(c.buffer).setUint16(7, 2); return c; }],
    ['count not matching the length', () => { const c = good()[0]; new DataView(c.buffer).setUint16(5, 3); return c; }],
    ['zero length', () => { const c = good()[0].slice(0, 37); new DataView(c.buffer).setUint32(17, 0); new DataView(c.buffer).setUint16(5, 0); return c; }],
  ];
  for (const [name, make] of cases) assert.equal(parseFrameChunk(make()), null, name);
  // Exactly 8192 bytes is one chunk; 8193 is two, the second with one byte.
  assert.equal(buildFrameChunks({ sequence: 1, width: 1, height: 1, windowId: 1, jpeg: patternBytes(8192) }).length, 1);
  const two = good().map((c) => parseFrameChunk(c));
  assert.deepEqual(two.map((c) => c.payload.byteLength), [8192, 1]);
});

test('audio samples are read from the unaligned offset 17 as little-endian floats', () => {
  const samples = [];
  for (let i = 0; i < 960; i += 1) samples.push(Math.fround(i / 960), Math.fround(-i / 1920));
  const message = buildAudioMessage(2 ** 33 + 960, samples);
  // Copy into a buffer at an odd offset as well, to be sure no typed-array alignment is assumed.
  const padded = new Uint8Array(message.length + 1);
  padded.set(message, 1);
  for (const input of [message.buffer, padded.subarray(1)]) {
    const block = parseAudioBlock(input);
    assert.equal(block.position, 2 ** 33 + 960);
    assert.equal(block.frameCount, 960);
    assert.equal(block.byteLength, 7680);
    assert.equal(block.channels.length, 2);
    assert.equal(block.channels[0][480], Math.fround(0.5));
    assert.equal(block.channels[1][959], Math.fround(-959 / 1920));
  }
  assert.equal(binaryKind(message), 'audio');
});

test('malformed audio blocks are rejected', () => {
  const message = buildAudioMessage(0, new Array(20).fill(0.25));
  const cases = [
    ['short header', message.subarray(0, 16)],
    ['sample bytes missing', message.subarray(0, message.length - 4)],
    ['declared length too long', (() => { const m = message.slice(); new DataView(m.buffer).setUint32(13, 84); return m; })()],
    ['three channels implied', (() => { const m = message.slice(); new DataView(m.buffer).setUint32(9, 8); return m; })()],
    ['zero frames', (() => { const m = message.slice(); new DataView(m.buffer).setUint32(9, 0); return m; })()],
  ];
  for (const [name, bytes] of cases) assert.equal(parseAudioBlock(bytes), null, name);
});

test('messages to the server', () => {
  const id = '3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63';
  assert.equal(encodeJoinSession(id, ''), `{"type":"join_session","session_id":"${id}","password":null}`);
  assert.equal(encodeJoinSession(id, 'p"w'), `{"type":"join_session","session_id":"${id}","password":"p\\"w"}`);
  assert.equal(encodeRelay(id, selectWindowPayload('4242')), `{"type":"relay","to":"${id}","payload":{"type":"select_window","window_id":4242}}`);
  assert.throws(() => selectWindowPayload('18446744073709551615'), RangeError);
  const candidate = { toJSON: () => ({ candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 }) };
  assert.deepEqual(icePayload(candidate), {
    type: 'ice',
    candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null },
  });
});

test('server messages are checked before use', () => {
  const ok = [
    ['{"type":"pong","extra":1}', 'pong'],
    ['{"type":"kicked"}', 'kicked'],
    ['{"type":"kicked","reason":null}', 'kicked'],
    ['{"type":"registered","client_id":"a","session_id":"b"}', 'registered'],
    ['{"type":"error","code":"invalid_password","message":"no"}', 'error'],
    ['{"type":"relay","from":"a","payload":[1,2]}', 'relay'],
    ['{"type":"window_list","windows":[{"window_id":7,"pid":1,"title":"Mix \\"A\\"","app_name":"DAW","permission":"interact","width":800,"height":600}]}', 'window_list'],
  ];
  for (const [text, type] of ok) {
    const parsed = parseServerMessage(text);
    assert.ok(parsed.ok, `${text}: ${parsed.error}`);
    assert.equal(parsed.message.type, type);
  }
  const list = parseServerMessage(ok[6][0]).message.windows[0];
  assert.deepEqual(list, { windowId: '7', pid: 1, title: 'Mix "A"', appName: 'DAW', permission: 'interact', width: 800, height: 600 });

  const bad = [
    'not json', '[1]', '{"kind":"pong"}', '{"type":"ping"}', '{"type":"registered","session_id":"b"}',
    '{"type":"error","code":"teapot","message":"x"}', '{"type":"kicked","reason":5}',
    '{"type":"window_list","windows":[{"window_id":1.5,"title":"","app_name":"","permission":"observe","width":1,"height":1}]}',
    '{"type":"window_list","windows":[{"window_id":1,"title":"","app_name":"","permission":"Observe","width":1,"height":1}]}',
    '{"type":"pong"}{"type":"pong"}',
  ];
  for (const text of bad) assert.equal(parseServerMessage(text).ok, false, text);
});

test('payloads from the host', () => {
  assert.deepEqual(parseHostPayload({ sdp: 'v=0', type: 'offer' }), { kind: 'offer', sdp: 'v=0' });
  assert.deepEqual(parseHostPayload({ type: 'ice', candidate: { candidate: 'c', sdpMLineIndex: 0, sdpMid: '0', usernameFragment: 'u' } }),
    { kind: 'ice', candidate: { candidate: 'c', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' } });
  assert.deepEqual(parseHostPayload({ success: true, type: 'window_selected', window_id: 4242 }),
    { kind: 'window_selected', success: true, windowId: '4242' });
  assert.deepEqual(parseHostPayload({ type: 'capture_windows', window_ids: [4242, 77] }),
    { kind: 'capture_windows', windowIds: ['4242', '77'] });
  const stats = {
    audio_blocks_dropped: 3, audio_blocks_sent: 900, backlog_bytes: 1200, estimated_kbps: 7810, fps: 11.5,
    frames_sent: 60, frames_skipped: 90, quality: 30, sent_kbps: 6630, type: 'stream_stats',
  };
  assert.deepEqual(parseHostPayload(stats),
    { kind: 'stream_stats', estimatedKbps: 7810, quality: 30, fps: 11.5, framesSkipped: 90, audioBlocksDropped: 3 });
  assert.equal(parseHostPayload({ ...stats, estimated_kbps: null }).estimatedKbps, null);
  for (const payload of [null, 'offer', [], { type: 'offer' }, { type: 'ice', candidate: 'c' }, { type: 'capture_windows', window_ids: ['1'] }, { type: 'nope' },
    { ...stats, quality: -1 }, { ...stats, fps: 'fast' }, { ...stats, estimated_kbps: undefined }]) {
    assert.equal(parseHostPayload(payload).kind, 'unknown', JSON.stringify(payload));
  }
});

test('every server error code has its own text, and only the hopeless ones end joining', () => {
  const texts = new Set(ERROR_CODES.map((code) => describeServerError(code, '')));
  assert.equal(texts.size, ERROR_CODES.length);
  assert.match(describeServerError('invalid_password', 'bad'), /Wrong password.*\(bad\)/);
  assert.deepEqual(ERROR_CODES.filter(isFatalJoinError).sort(), [
    'invalid_password', 'password_required', 'session_expired', 'session_full', 'session_not_found',
    'unauthorized', 'version_mismatch',
  ]);
});
