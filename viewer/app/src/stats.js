// Rolling statistics for the overlay: frames shown per second, received kbit/s and the delay of
// shown frames (the browser's clock minus the host's timestamp, so it includes any difference
// between the two machines' clocks), over the last `windowMs`.

export class StreamStats {
  constructor({ windowMs = 2000 } = {}) {
    this.windowMs = windowMs;
    this.frames = []; // {at, delayMs}
    this.bytes = []; // {at, count}
  }

  recordBytes(count, at) {
    this.bytes.push({ at, count });
    this.#trim(at);
  }

  recordFrameShown(timestampMs, at, wallNowMs) {
    this.frames.push({ at, delayMs: timestampMs > 0 ? wallNowMs - timestampMs : null });
    this.#trim(at);
  }

  snapshot(now) {
    this.#trim(now);
    const seconds = this.windowMs / 1000;
    const delays = this.frames.map((f) => f.delayMs).filter((d) => d !== null);
    const bytes = this.bytes.reduce((sum, b) => sum + b.count, 0);
    return {
      fps: this.frames.length / seconds,
      kbps: (bytes * 8) / 1000 / seconds,
      delayMs: delays.length ? delays.reduce((a, b) => a + b, 0) / delays.length : null,
    };
  }

  #trim(now) {
    const cutoff = now - this.windowMs;
    while (this.frames.length && this.frames[0].at <= cutoff) this.frames.shift();
    while (this.bytes.length && this.bytes[0].at <= cutoff) this.bytes.shift();
  }
}
