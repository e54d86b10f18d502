// Media mode's pure parts: the host's media_mode, the mid -> window map, the mode negotiation,
// the statistics summary and the stereo answer.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mediaRequestPayload, parseHostPayload } from '../app/src/protocol.js';
import { MediaTrackMap } from '../app/src/media-tracks.js';
import { summariseMediaStats } from '../app/src/media-stats.js';
import { withoutVideoSync, withStereoOpus } from '../app/src/sdp.js';
import { MEDIA_REPLY_TIMEOUT_MS, StreamMode } from '../app/src/stream-mode.js';

const MEDIA_REPLY = {
  audio_codec: 'opus', input_window_id: 4242, mode: 'media', success: true,
  tracks: [{ kind: 'video', mid: '1', window_id: 4242 }, { kind: 'audio', mid: '2' }],
  type: 'media_mode', version: 1, video_codecs: ['VP8', 'VP9', 'H264'],
};

test('media_mode replies are decoded; malformed ones are ignored', () => {
  assert.deepEqual(parseHostPayload(MEDIA_REPLY), {
    kind: 'media_mode', success: true, version: 1, mode: 'media', inputWindowId: '4242',
    tracks: [{ kind: 'video', mid: '1', windowId: '4242' }, { kind: 'audio', mid: '2' }],
    videoCodecs: ['VP8', 'VP9', 'H264'], audioCodec: 'opus', error: null,
  });
  const refusal = parseHostPayload({ error: 'media mode is off', mode: 'jpeg', success: false, type: 'media_mode', version: 1 });
  assert.equal(refusal.kind, 'media_mode');
  assert.deepEqual([refusal.success, refusal.mode, refusal.error, refusal.tracks, refusal.inputWindowId], [false, 'jpeg', 'media mode is off', [], null]);
  const broken = [
    { mode: 'video' },
    { version: 0 },
    { version: 1.5 },
    { success: 'yes' },
    { tracks: {} },
    { tracks: [{ kind: 'video', mid: '1' }] },
    { tracks: [{ kind: 'video', mid: 1, window_id: 4242 }] },
    { tracks: [{ kind: 'video', mid: '1', window_id: -1 }] },
    { tracks: [{ kind: 'data', mid: '3' }] },
    { input_window_id: 'input' },
  ];
  for (const change of broken) assert.equal(parseHostPayload({ ...MEDIA_REPLY, ...change }).kind, 'unknown', JSON.stringify(change));
  assert.deepEqual(mediaRequestPayload('media'), { type: 'media_request', version: 1, mode: 'media' });
  assert.throws(() => mediaRequestPayload('video'), RangeError);
});

test('tracks find their windows whether the track list or the track comes first', () => {
  const [video, audio, other] = [{ id: 'v' }, { id: 'a' }, { id: 'o' }];
  const listFirst = new MediaTrackMap();
  listFirst.setTracks(parseHostPayload(MEDIA_REPLY).tracks, 1);
  assert.deepEqual([...listFirst.videoTracks()], []);
  listFirst.setReceivers([{ mid: '1', kind: 'video', track: video }, { mid: '2', kind: 'audio', track: audio }], 2);
  assert.deepEqual([...listFirst.videoTracks()], [['4242', video]]);
  assert.equal(listFirst.audioTrack(), audio);

  const trackFirst = new MediaTrackMap();
  trackFirst.setReceivers([{ mid: '1', kind: 'video', track: video }, { mid: '3', kind: 'video', track: other }], 2);
  trackFirst.setTracks(parseHostPayload(MEDIA_REPLY).tracks, 2);
  assert.deepEqual([...trackFirst.videoTracks()], [['4242', video]], 'a mid the host did not name shows nothing');
  assert.equal(trackFirst.audioTrack(), null, 'the audio track has not arrived');
  // A track of the wrong kind for its mid is not used.
  trackFirst.setReceivers([{ mid: '1', kind: 'audio', track: audio }], 3);
  assert.deepEqual([...trackFirst.videoTracks()], []);
});

test('a mid given to another window shows it only from the offer after that media_mode', () => {
  const map = new MediaTrackMap();
  const [a, b] = [{ id: 'a' }, { id: 'b' }];
  map.setTracks([{ kind: 'video', mid: '1', windowId: '10' }], 1);
  map.setReceivers([{ mid: '1', kind: 'video', track: a }], 2);
  assert.deepEqual([...map.videoTracks()], [['10', a]]);
  // Window 10 deselected, 20 selected: the host reuses mid 1. Until its offer is answered the
  // section still carries window 10's pictures.
  map.setTracks([{ kind: 'video', mid: '1', windowId: '20' }], 2);
  assert.deepEqual([...map.videoTracks()], []);
  map.setReceivers([{ mid: '1', kind: 'video', track: a }], 2); // an earlier offer's answer, late
  assert.deepEqual([...map.videoTracks()], []);
  map.setReceivers([{ mid: '1', kind: 'video', track: b }], 3);
  assert.deepEqual([...map.videoTracks()], [['20', b]]);
  // Dropped and named again for another window before the offers are answered: still held.
  map.setTracks([], 3);
  map.setTracks([{ kind: 'video', mid: '1', windowId: '30' }], 3);
  assert.deepEqual([...map.videoTracks()], []);
  map.setReceivers([{ mid: '1', kind: 'video', track: a }], 5);
  assert.deepEqual([...map.videoTracks()], [['30', a]]);
  assert.deepEqual([...map.windowsByMid()], [['1', '30']]);
});

test('the viewer asks for media once connected, falls back to JPEG when the host stays silent, and keeps the mode a refusal names', () => {
  const sent = [];
  const timers = [];
  const mode = new StreamMode({ send: (p) => sent.push(p), setTimer: (f, ms) => timers.push({ f, ms }) && timers.length, clearTimer: (t) => { timers[t - 1].f = null; } });
  const changes = [];
  mode.on('change', (c) => changes.push(c.reason));
  mode.connectionReady();
  assert.deepEqual(sent, [{ type: 'media_request', version: 1, mode: 'media' }]);
  assert.equal(timers[0].ms, MEDIA_REPLY_TIMEOUT_MS);
  timers[0].f();
  assert.deepEqual([mode.mode, mode.hostSupportsMedia, mode.asked], ['jpeg', false, null]);

  // Asked again by the user; this time the host answers, then refuses the way back.
  mode.choose('media');
  mode.reply(parseHostPayload(MEDIA_REPLY), 1);
  assert.equal(timers[1].f, null, 'the reply stops the timer');
  assert.deepEqual([mode.mode, mode.hostSupportsMedia, mode.lastError], ['media', true, null]);
  assert.deepEqual(Object.fromEntries(mode.tracks.windowsByMid()), { 1: '4242' });
  mode.choose('jpeg');
  assert.deepEqual(sent.at(-1), { type: 'media_request', version: 1, mode: 'jpeg' });
  mode.reply(parseHostPayload({ error: 'busy', mode: 'media', success: false, type: 'media_mode', version: 1 }), 1);
  assert.deepEqual([mode.mode, mode.lastError, mode.tracks.windowsByMid().size], ['media', 'busy', 1]);
  // Back in JPEG mode no window has a track.
  mode.reply(parseHostPayload({ ...MEDIA_REPLY, mode: 'jpeg', tracks: [] }), 2);
  assert.deepEqual([mode.mode, mode.tracks.windowsByMid().size], ['jpeg', 0]);
  assert.deepEqual(changes, ['no_reply', 'reply', 'reply', 'reply']);

  // A viewer that prefers JPEG never asks.
  const quiet = [];
  new StreamMode({ send: (p) => quiet.push(p), preference: 'jpeg', setTimer: () => 1, clearTimer: () => {} }).connectionReady();
  assert.deepEqual(quiet, []);
});

test('the statistics summary of a recorded Chromium session', () => {
  const [first, second] = JSON.parse(readFileSync(new URL('./fixtures/media-stats.json', import.meta.url), 'utf8'));
  const start = summariseMediaStats(first);
  assert.equal(start.rttMs, 1);
  assert.deepEqual(
    { ...start.video[0], counters: undefined, ssrc: undefined },
    { mid: '1', ssrc: undefined, codec: 'VP8', kbps: null, jitterMs: 2, jitterBufferMs: 7.1, lossPercent: 0, counters: undefined, width: 640, height: 400, fps: 19 },
  );
  // Over the whole life of the stream at first, then over the second between the two samples.
  assert.equal(start.audio.codec, 'opus');
  assert.equal(start.audio.channels, 2);
  assert.equal(start.audio.jitterBufferMs, 48.9);
  assert.equal(start.audio.concealedPercent, 0.24);
  // The listener's side: the jitter buffer (aiming at its target) and the output after it.
  assert.deepEqual([start.audio.targetMs, start.audio.outputMs, start.audio.delayMs], [28.9, 30, 78.9]);
  const later = summariseMediaStats(second, start);
  assert.equal(later.video[0].kbps, 1446); // 192117 bytes in 1.063 s
  assert.equal(later.video[0].jitterBufferMs, 12.2);
  assert.equal(later.audio.kbps, 64);
  assert.equal(later.audio.jitterBufferMs, 37);
  assert.equal(later.audio.concealedPercent, 0);
  assert.deepEqual([later.audio.targetMs, later.audio.outputMs, later.audio.delayMs], [20, 25, 62]);
  assert.equal(later.audio.counters.concealedSamples, 672, 'the running counters are kept');
  // A stream that started over (counters went back) is taken over its whole life again.
  const restarted = summariseMediaStats(first, later);
  assert.equal(restarted.audio.concealedPercent, 0.24);
  assert.equal(restarted.video[0].kbps, null);
});

test('the answer asks for stereo Opus and leaves other formats alone', () => {
  const answer = [
    'v=0', 'm=audio 9 UDP/TLS/RTP/SAVPF 111 63', 'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10;useinbandfec=1;stereo=0',
    'a=rtpmap:63 red/48000/2', 'a=fmtp:63 111/111', 'm=audio 9 UDP/TLS/RTP/SAVPF 109', 'a=rtpmap:109 opus/48000/2', 'a=rtcp-fb:109 nack', '',
  ].join('\r\n');
  const lines = withStereoOpus(answer).split('\r\n');
  assert.ok(lines.includes('a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1'));
  assert.ok(lines.includes('a=fmtp:63 111/111'));
  assert.equal(lines[lines.indexOf('a=rtpmap:109 opus/48000/2') + 1], 'a=fmtp:109 stereo=1;sprop-stereo=1');
  assert.equal(withStereoOpus('v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n'), 'v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n');
});

test("the offer's videos leave their media streams, so none waits for the audio; the audio keeps its", () => {
  const offer = [
    'v=0', 'a=msid-semantic: WMS av',
    'm=video 9 UDP/TLS/RTP/SAVPF 96', 'a=mid:0', 'a=msid:av window-7', 'a=ssrc:11 cname:x', 'a=ssrc:11 msid:av window-7',
    'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'a=mid:1', 'a=msid:av audio', 'a=ssrc:22 msid:av audio',
    'm=video 9 UDP/TLS/RTP/SAVPF 96', 'a=mid:2', 'a=inactive', '',
  ].join('\r\n');
  const lines = withoutVideoSync(offer).split('\r\n');
  assert.deepEqual(lines.filter((l) => l.includes('msid:')), [
    'a=msid:- window-7', 'a=ssrc:11 msid:- window-7', 'a=msid:av audio', 'a=ssrc:22 msid:av audio',
  ]);
  assert.equal(lines.length, offer.split('\r\n').length);
  assert.ok(lines.includes('a=ssrc:11 cname:x') && lines.includes('a=inactive'));
});
