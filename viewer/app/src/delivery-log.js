// A bounded, read-only record of what reached this viewer and when, by the wall clock (the same
// clock as the host's timestamps when both run on one machine): every frame that became complete
// and every frame shown, with its host timestamp (a video picture of media mode has none: 0, and
// `atMs` is when it was presented), and every audio block with its position. The
// page's debug handle hands it out, so that tests and benchmarks can compute per-frame delays and
// audio gaps; the viewer itself does not read it.

export class DeliveryLog {
  constructor({ limit = 5000 } = {}) {
    this.limit = limit;
    this.lists = { completed: [], shown: [], audio: [] };
    this.counts = { completed: 0, shown: 0, audio: 0 }; // entries ever recorded, per list
  }

  frameCompleted(frame, atMs) {
    this.#add('completed', { windowId: frame.windowId, sequence: frame.sequence, timestampMs: frame.timestampMs,
      bytes: frame.data?.byteLength ?? 0, atMs });
  }

  frameShown(frame, atMs) {
    this.#add('shown', {
      windowId: frame.windowId, sequence: frame.sequence, timestampMs: frame.timestampMs, source: frame.source ?? 'jpeg', atMs,
    });
  }

  audioBlock(block, atMs) {
    this.#add('audio', { position: Number(block.position), frameCount: block.frameCount, atMs });
  }

  // The entries recorded since `cursor` (a value this method returned before; nothing: from the
  // start) that are still kept, and the cursor for the next call.
  since(cursor = { completed: 0, shown: 0, audio: 0 }) {
    const result = { cursor: { ...this.counts } };
    for (const [name, list] of Object.entries(this.lists)) {
      const firstKept = this.counts[name] - list.length;
      result[name] = list.slice(Math.max(0, (cursor[name] ?? 0) - firstKept));
    }
    return result;
  }

  #add(name, entry) {
    const list = this.lists[name];
    list.push(entry);
    this.counts[name] += 1;
    if (list.length > this.limit) list.splice(0, list.length - this.limit);
  }
}
