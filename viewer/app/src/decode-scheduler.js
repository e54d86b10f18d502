// Keeps decoding from falling behind the stream: at most `maxInFlight` decodes run at once, and
// each window keeps only its newest frame waiting; a newer frame replaces the waiting one, which
// is dropped. Waiting windows are served in the order they started waiting, so a busy window
// cannot starve the others. Decoded images come out newest-only per window: an image older than
// the one last shown for its window is released instead of shown.

import { isNewerSequence } from './sequence.js';

export class DecodeScheduler {
  // decode(frame) -> Promise<image>; onDecoded(frame, image); onDropped(frame, reason);
  // release(image) frees an image that will not be shown.
  constructor({ decode, onDecoded, onDropped = () => {}, release = () => {}, maxInFlight = 2 }) {
    this.decode = decode;
    this.onDecoded = onDecoded;
    this.onDropped = onDropped;
    this.release = release;
    this.maxInFlight = maxInFlight;
    this.inFlight = 0;
    this.waiting = new Map(); // window id -> frame, in the order windows started waiting
    this.lastShown = new Map(); // window id -> sequence
    this.generation = 0;
  }

  get waitingCount() {
    return this.waiting.size;
  }

  submit(frame) {
    const replaced = this.waiting.get(frame.windowId);
    if (replaced) {
      this.onDropped(replaced, 'superseded');
      this.waiting.set(frame.windowId, frame);
    } else {
      this.waiting.set(frame.windowId, frame);
    }
    this.#pump();
  }

  // Drops the waiting frames and ignores the results of decodes still running.
  reset() {
    for (const frame of this.waiting.values()) this.onDropped(frame, 'reset');
    this.waiting.clear();
    this.lastShown.clear();
    this.generation += 1;
  }

  forgetWindow(windowId) {
    const frame = this.waiting.get(windowId);
    if (frame) this.onDropped(frame, 'window removed');
    this.waiting.delete(windowId);
    this.lastShown.delete(windowId);
  }

  #pump() {
    while (this.inFlight < this.maxInFlight && this.waiting.size > 0) {
      const [windowId, frame] = this.waiting.entries().next().value;
      this.waiting.delete(windowId);
      this.#start(frame);
    }
  }

  #start(frame) {
    this.inFlight += 1;
    const generation = this.generation;
    let decoding;
    try {
      decoding = Promise.resolve(this.decode(frame));
    } catch (error) {
      decoding = Promise.reject(error);
    }
    decoding.then(
      (image) => this.#finish(frame, image, generation),
      (error) => this.#fail(frame, error, generation),
    );
  }

  #finish(frame, image, generation) {
    this.inFlight -= 1;
    const last = this.lastShown.get(frame.windowId);
    if (generation !== this.generation) {
      this.release(image);
      this.onDropped(frame, 'reset');
    } else if (last !== undefined && !isNewerSequence(frame.sequence, last)) {
      this.release(image);
      this.onDropped(frame, 'late');
    } else {
      this.lastShown.set(frame.windowId, frame.sequence);
      this.onDecoded(frame, image);
    }
    this.#pump();
  }

  #fail(frame, error, generation) {
    this.inFlight -= 1;
    if (generation === this.generation) this.onDropped(frame, `decode failed: ${error?.message ?? error}`);
    this.#pump();
  }
}
