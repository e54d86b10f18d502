// Hands every decoded picture of a window's video track to the window's view, which draws it on
// its own canvas (the one the JPEG frames use: same layout, scaling and input mapping).
//
// Where the browser has MediaStreamTrackProcessor, each decoded VideoFrame is handed over as it
// comes out of the decoder, to be drawn with the page's next paint, one picture per paint: two
// that the decoder hands out within one paint interval (a burst after a late packet, a busy
// page) are drawn on consecutive paints, the second one paint later, so that every picture is
// seen. Only when a third arrives before the first was drawn is the oldest dropped (counted in
// `replaced`): the page does not keep up, and a picture later than one paint is worth less
// than the newest. A hidden <video>
// read with requestVideoFrameCallback sees only the pictures the page composites, about half of
// them on a busy machine. Elsewhere the track plays in such a hidden <video> whose presented
// pictures are reported, by requestVideoFrameCallback or, without it, by asking once per
// animation frame whether the picture changed.

const FRAME_SLACK = 3;
// Decoded pictures waiting for a paint, at most.
const PAINT_QUEUE = 2;

export const frameProcessorAvailable = () => typeof globalThis.MediaStreamTrackProcessor === 'function';

export class VideoFeed {
  // track: a MediaStreamTrack of kind video; windowId: the window it shows; parent: the element
  // that keeps a hidden video where one is needed (marked data-window-id, for tests to find);
  // onFrame(picture, {width, height, presentedFrames, presentedAtMs}): `picture` is a VideoFrame,
  // which the callee owns (and must close), or the video element. `kind` 'video' takes the hidden
  // video even where decoded frames could be had (to compare the two).
  constructor(track, windowId, parent, onFrame, kind = frameProcessorAvailable() ? 'frames' : 'video') {
    this.track = track;
    this.windowId = windowId;
    this.onFrame = onFrame;
    this.stopped = false;
    this.presented = 0;
    this.replaced = 0; // decoded pictures dropped unseen because newer ones piled up
    this.waiting = []; // decoded pictures, oldest first, until the paints that draw them
    this.kind = kind === 'frames' && frameProcessorAvailable() ? 'frames' : 'video';
    if (this.kind === 'frames') this.#readFrames();
    else this.#playHidden(parent);
  }

  async #readFrames() {
    // A clone of its own: ending the reader must not end the receiver's track.
    this.clone = this.track.clone();
    // A few frames of slack, so that a short stall of the page (a busy machine) delays pictures
    // rather than dropping them; a longer one still drops the oldest.
    const processor = new globalThis.MediaStreamTrackProcessor({ track: this.clone, maxBufferSize: FRAME_SLACK });
    this.reader = processor.readable.getReader();
    for (;;) {
      let result;
      try {
        result = await this.reader.read();
      } catch {
        return; // cancelled
      }
      if (result.done) return;
      const frame = result.value;
      if (this.stopped) {
        frame.close();
        return;
      }
      if (this.waiting.length >= PAINT_QUEUE) {
        this.waiting.shift().close();
        this.replaced += 1;
      }
      this.waiting.push(frame);
      if (this.paint === undefined) this.paint = requestAnimationFrame(() => this.#handOver());
    }
  }

  #handOver() {
    this.paint = undefined;
    const frame = this.waiting.shift();
    if (!frame || this.stopped) {
      frame?.close();
      return;
    }
    if (this.waiting.length > 0) this.paint = requestAnimationFrame(() => this.#handOver());
    this.presented += 1;
    this.onFrame(frame, {
      width: frame.displayWidth,
      height: frame.displayHeight,
      presentedFrames: this.presented,
      // Drawn now, on the wall clock, as the page paints.
      presentedAtMs: Date.now(),
    });
  }

  #playHidden(parent) {
    this.video = document.createElement('video');
    this.video.className = 'feed';
    this.video.dataset.windowId = this.windowId;
    this.video.muted = true;
    this.video.playsInline = true;
    this.video.autoplay = true;
    this.video.srcObject = new MediaStream([this.track]);
    parent.append(this.video);
    this.video.play().catch(() => {
      // Autoplay of a muted video is allowed; a refusal here means the feed was stopped.
    });
    this.#next();
  }

  #next() {
    if (this.stopped) return;
    if (typeof this.video.requestVideoFrameCallback === 'function') {
      this.callback = this.video.requestVideoFrameCallback((now, metadata) => this.#presented(metadata));
    } else {
      let lastTime = -1;
      const poll = () => {
        if (this.stopped) return;
        if (this.video.readyState >= 2 && this.video.currentTime !== lastTime) {
          lastTime = this.video.currentTime;
          this.#presented({ width: this.video.videoWidth, height: this.video.videoHeight, presentedFrames: this.presented + 1, expectedDisplayTime: performance.now() });
          return;
        }
        this.callback = requestAnimationFrame(poll);
      };
      this.callback = requestAnimationFrame(poll);
    }
  }

  #presented(metadata) {
    if (this.stopped) return;
    this.presented = metadata.presentedFrames ?? this.presented + 1;
    const width = metadata.width || this.video.videoWidth;
    const height = metadata.height || this.video.videoHeight;
    if (width > 0 && height > 0) {
      this.onFrame(this.video, {
        width,
        height,
        presentedFrames: this.presented,
        // When the picture reaches the screen, on the wall clock.
        presentedAtMs: performance.timeOrigin + (metadata.expectedDisplayTime ?? performance.now()),
      });
    }
    this.#next();
  }

  stop() {
    this.stopped = true;
    if (this.kind === 'frames') {
      if (this.paint !== undefined) cancelAnimationFrame(this.paint);
      for (const frame of this.waiting) frame.close();
      this.waiting = [];
      this.reader?.cancel().catch(() => {});
      this.clone?.stop();
      return;
    }
    if (typeof this.video.cancelVideoFrameCallback === 'function' && this.callback !== undefined) {
      this.video.cancelVideoFrameCallback(this.callback);
    } else if (this.callback !== undefined) {
      cancelAnimationFrame(this.callback);
    }
    this.video.pause();
    this.video.srcObject = null;
    this.video.remove();
  }
}
