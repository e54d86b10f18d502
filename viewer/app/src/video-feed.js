// Plays one received video track in a hidden <video> and reports every new picture the browser
// presents, so that the window's view draws it on its own canvas (the one the JPEG frames use:
// same layout, scaling and input mapping). Browsers without requestVideoFrameCallback are asked
// once per animation frame whether the picture changed.

export class VideoFeed {
  // track: a MediaStreamTrack of kind video; windowId: the window it shows (marked on the video
  // as data-window-id, for tests and benchmarks to find); parent: the element that keeps the
  // hidden video; onFrame(video, {width, height, presentedFrames, presentedAtMs, rtpTimestamp}).
  constructor(track, windowId, parent, onFrame) {
    this.track = track;
    this.onFrame = onFrame;
    this.video = document.createElement('video');
    this.video.className = 'feed';
    this.video.dataset.windowId = windowId;
    this.video.muted = true;
    this.video.playsInline = true;
    this.video.autoplay = true;
    this.video.srcObject = new MediaStream([track]);
    parent.append(this.video);
    this.stopped = false;
    this.presented = 0;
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
        rtpTimestamp: metadata.rtpTimestamp ?? null,
      });
    }
    this.#next();
  }

  stop() {
    this.stopped = true;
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
