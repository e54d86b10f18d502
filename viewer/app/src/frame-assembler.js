// Rebuilds JPEG frames from their chunks. Chunks of one frame share a sequence number and may
// arrive in any order. A frame is delivered once every chunk is there, and only when it is newer
// than the last frame delivered for its window; an older frame still waiting for chunks is
// dropped as soon as a newer frame of the same window is complete. Each window keeps at most a
// few partial frames, so lost chunks cannot make memory grow.

import { isNewerSequence } from './sequence.js';

const MAX_PARTIAL_FRAMES_PER_WINDOW = 3;

export class FrameAssembler {
  constructor() {
    this.windows = new Map();
    this.dropped = 0;
  }

  // Forget everything, e.g. when a new connection to the host starts its own numbering.
  reset() {
    this.windows.clear();
  }

  // Takes a parsed chunk; returns a complete frame or null.
  push(chunk) {
    let state = this.windows.get(chunk.windowId);
    if (!state) {
      state = { lastDelivered: null, partial: new Map() };
      this.windows.set(chunk.windowId, state);
    }
    if (state.lastDelivered !== null && !isNewerSequence(chunk.sequence, state.lastDelivered)) {
      return null;
    }
    let frame = state.partial.get(chunk.sequence);
    if (!frame) {
      frame = {
        sequence: chunk.sequence,
        windowId: chunk.windowId,
        width: chunk.width,
        height: chunk.height,
        totalLength: chunk.totalLength,
        chunkCount: chunk.chunkCount,
        timestampMs: chunk.timestampMs,
        data: new Uint8Array(chunk.totalLength),
        received: new Set(),
      };
      state.partial.set(chunk.sequence, frame);
      this.#limitPartialFrames(state);
    } else if (frame.totalLength !== chunk.totalLength || frame.chunkCount !== chunk.chunkCount
               || frame.width !== chunk.width || frame.height !== chunk.height) {
      // Two frames cannot share a sequence number: this one is corrupt.
      state.partial.delete(chunk.sequence);
      this.dropped += 1;
      return null;
    }
    if (frame.received.has(chunk.chunkIndex)) return null;
    frame.data.set(chunk.payload, chunk.chunkIndex * 8192);
    frame.received.add(chunk.chunkIndex);
    frame.timestampMs = Math.min(frame.timestampMs, chunk.timestampMs);
    if (frame.received.size !== frame.chunkCount) return null;

    state.partial.delete(chunk.sequence);
    for (const sequence of [...state.partial.keys()]) {
      if (isNewerSequence(frame.sequence, sequence)) {
        state.partial.delete(sequence);
        this.dropped += 1;
      }
    }
    state.lastDelivered = frame.sequence;
    const { received, ...complete } = frame;
    return complete;
  }

  #limitPartialFrames(state) {
    while (state.partial.size > MAX_PARTIAL_FRAMES_PER_WINDOW) {
      let oldest = null;
      for (const sequence of state.partial.keys()) {
        if (oldest === null || isNewerSequence(oldest, sequence)) oldest = sequence;
      }
      state.partial.delete(oldest);
      this.dropped += 1;
    }
  }
}
