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
