// Builds data-channel messages the way the host does, for tests and the test host page.
// Works in node and in the browser.

export function buildFrameChunks({ sequence, width, height, windowId, timestampMs = 0, jpeg }) {
  const count = Math.ceil(jpeg.byteLength / 8192);
  const chunks = [];
  for (let index = 0; index < count; index += 1) {
    const payload = jpeg.subarray(index * 8192, Math.min(jpeg.byteLength, (index + 1) * 8192));
    const bytes = new Uint8Array(37 + payload.byteLength);
    const view = new DataView(bytes.buffer);
    view.setUint8(0, 1);
    view.setUint32(1, sequence >>> 0);
    view.setUint16(5, count);
    view.setUint16(7, index);
    view.setUint32(9, width);
    view.setUint32(13, height);
    view.setUint32(17, jpeg.byteLength);
    view.setBigUint64(21, BigInt(windowId));
    view.setBigUint64(29, BigInt(timestampMs));
    bytes.set(payload, 37);
    chunks.push(bytes);
  }
  return chunks;
}

// `samples` interleaved left/right.
export function buildAudioMessage(position, samples, channels = 2) {
  const frameCount = samples.length / channels;
  const bytes = new Uint8Array(17 + samples.length * 4);
  const view = new DataView(bytes.buffer);
  view.setUint8(0, 2);
  view.setBigUint64(1, BigInt(position));
  view.setUint32(9, frameCount);
  view.setUint32(13, samples.length * 4);
  samples.forEach((value, i) => view.setFloat32(17 + i * 4, value, true));
  return bytes;
}

export function patternBytes(length, seed = 7) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i += 1) bytes[i] = (i * 31 + seed) & 0xff;
  return bytes;
}
