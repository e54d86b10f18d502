// Changes the viewer makes to its own SDP answers.

// Opus is received in stereo only when the answer says so: without `stereo=1` the sender encodes
// and the browser decodes one channel. Adds it (and `sprop-stereo=1`) to every Opus format of the
// answer, keeping the browser's other parameters.
export function withStereoOpus(sdp) {
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n';
  const lines = sdp.split(eol);
  const opus = new Set();
  for (const line of lines) {
    const match = /^a=rtpmap:(\d+) opus\/48000(\/\d+)?$/i.exec(line);
    if (match) opus.add(match[1]);
  }
  if (opus.size === 0) return sdp;
  const withFmtp = new Set();
  const stereo = (type, params) => {
    withFmtp.add(type);
    const kept = params.split(';').map((p) => p.trim()).filter((p) => p && !/^(sprop-)?stereo=/i.test(p));
    return `a=fmtp:${type} ${[...kept, 'stereo=1', 'sprop-stereo=1'].join(';')}`;
  };
  const changed = lines.map((line) => {
    const match = /^a=fmtp:(\d+) (.*)$/.exec(line);
    return match && opus.has(match[1]) ? stereo(match[1], match[2]) : line;
  });
  // An Opus format without an fmtp line gets one right after its rtpmap line.
  const result = [];
  for (const line of changed) {
    result.push(line);
    const match = /^a=rtpmap:(\d+) opus\//i.exec(line);
    if (match && !withFmtp.has(match[1])) result.push(stereo(match[1], ''));
  }
  return result.join(eol);
}

// The browser plays tracks of one media stream in sync, holding the earlier one back: a window's
// video in the audio's stream would wait for the audio's jitter buffer, and would keep the
// browser from rendering it at once. Every video section of the host's offer is taken out of its
// stream (`a=msid:- <track>`), so each window's video plays on its own.
export function withoutVideoSync(sdp) {
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n';
  let video = false;
  return sdp.split(eol).map((line) => {
    if (line.startsWith('m=')) video = line.startsWith('m=video');
    if (!video) return line;
    let match = /^a=msid:(\S+) (\S+)$/.exec(line);
    if (match) return `a=msid:- ${match[2]}`;
    match = /^a=ssrc:(\d+) msid:(\S+) (\S+)$/.exec(line);
    if (match) return `a=ssrc:${match[1]} msid:- ${match[3]}`;
    return line;
  }).join(eol);
}
