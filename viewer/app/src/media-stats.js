// What the browser's WebRTC statistics (RTCPeerConnection.getStats()) say about the received
// video and audio tracks: codec, picture size, frame rate, bit rate, round-trip time, jitter-buffer
// delay, packet loss and, for audio, the share of samples the browser had to make up (concealed)
// and the delay the listener's side adds: the jitter buffer's (and the delay it aims at) plus the
// output's, from the jitter buffer to the speakers (the `media-playout` statistics).
//
// Rates and shares are taken over the time since the previous summary (the one passed in) where
// it has the same stream; the first summary of a stream takes them over its whole life. Each
// entry also keeps the browser's running counters, so that a reader can work out shares over any
// stretch of time itself.

const COUNTERS = [
  'bytesReceived', 'packetsReceived', 'packetsLost', 'jitterBufferDelay', 'jitterBufferEmittedCount',
  'framesDecoded', 'framesDropped', 'freezeCount', 'totalFreezesDuration', 'concealedSamples',
  'totalSamplesReceived', 'jitterBufferTargetDelay',
];
const PLAYOUT_COUNTERS = ['totalPlayoutDelay', 'totalSamplesCount'];

function countersOf(report, playout) {
  const counters = {};
  for (const name of COUNTERS) if (typeof report[name] === 'number') counters[name] = report[name];
  for (const name of PLAYOUT_COUNTERS) if (typeof playout?.[name] === 'number') counters[name] = playout[name];
  return counters;
}

const round = (value, digits = 1) => (value === null || !Number.isFinite(value) ? null : Number(value.toFixed(digits)));

// The growth of each counter since `before` (null when there is no earlier sample of the same
// stream, or a counter went back: the stream started over).
function growth(now, before) {
  if (!before) return now;
  const delta = {};
  for (const [name, value] of Object.entries(now)) {
    const earlier = before[name] ?? 0;
    if (value < earlier) return now;
    delta[name] = value - earlier;
  }
  return delta;
}

function ratio(part, whole) {
  return whole > 0 ? part / whole : null;
}

function summariseStream(report, codecs, before, seconds, playout) {
  const counters = countersOf(report, playout);
  const delta = growth(counters, before?.counters);
  const sinceStart = delta === counters;
  const codec = codecs.get(report.codecId);
  const lost = delta.packetsLost ?? 0;
  const entry = {
    mid: report.mid ?? null,
    ssrc: report.ssrc,
    codec: codec?.mimeType?.split('/')[1] ?? null,
    kbps: !sinceStart && seconds > 0 ? round(((delta.bytesReceived ?? 0) * 8) / 1000 / seconds, 0) : null,
    jitterMs: typeof report.jitter === 'number' ? round(report.jitter * 1000) : null,
    jitterBufferMs: round(ratio((delta.jitterBufferDelay ?? 0) * 1000, delta.jitterBufferEmittedCount ?? 0)),
    lossPercent: round(ratio(lost * 100, lost + (delta.packetsReceived ?? 0)), 2),
    counters,
  };
  if (report.kind === 'video') {
    entry.width = report.frameWidth ?? null;
    entry.height = report.frameHeight ?? null;
    entry.fps = typeof report.framesPerSecond === 'number'
      ? round(report.framesPerSecond)
      : (!sinceStart && seconds > 0 ? round((delta.framesDecoded ?? 0) / seconds) : null);
  } else {
    entry.channels = codec?.channels ?? null;
    entry.concealedPercent = round(ratio((delta.concealedSamples ?? 0) * 100, delta.totalSamplesReceived ?? 0), 2);
    entry.targetMs = round(ratio((delta.jitterBufferTargetDelay ?? 0) * 1000, delta.jitterBufferEmittedCount ?? 0));
    entry.outputMs = round(ratio((delta.totalPlayoutDelay ?? 0) * 1000, delta.totalSamplesCount ?? 0));
    entry.delayMs = entry.jitterBufferMs !== null && entry.outputMs !== null ? round(entry.jitterBufferMs + entry.outputMs) : null;
  }
  return entry;
}

// reports: the values of a getStats() report (an iterable of stats objects); previous: the
// summary this function returned last time, or null.
export function summariseMediaStats(reports, previous = null) {
  const all = [...reports];
  const byId = new Map(all.map((r) => [r.id, r]));
  const codecs = new Map(all.filter((r) => r.type === 'codec').map((r) => [r.id, r]));
  const timestamp = Math.max(0, ...all.map((r) => r.timestamp ?? 0));
  const seconds = previous ? (timestamp - previous.timestamp) / 1000 : 0;
  const earlier = new Map([...(previous?.video ?? []), ...(previous?.audio ? [previous.audio] : [])].map((e) => [e.ssrc, e]));

  const video = [];
  let audio = null;
  for (const report of all) {
    if (report.type !== 'inbound-rtp') continue;
    const entry = summariseStream(report, codecs, earlier.get(report.ssrc), seconds, byId.get(report.playoutId));
    if (report.kind === 'video') video.push(entry);
    else if (report.kind === 'audio' && (audio === null || (entry.counters.bytesReceived ?? 0) > (audio.counters.bytesReceived ?? 0))) audio = entry;
  }
  video.sort((a, b) => String(a.mid).localeCompare(String(b.mid), undefined, { numeric: true }));

  // The round-trip time of the candidate pair in use.
  let rttMs = null;
  for (const report of all) {
    if (report.type !== 'transport' || !report.selectedCandidatePairId) continue;
    const pair = byId.get(report.selectedCandidatePairId);
    if (typeof pair?.currentRoundTripTime === 'number') rttMs = round(pair.currentRoundTripTime * 1000);
  }
  return { timestamp, rttMs, video, audio };
}
