// One captured window on the page: a canvas that keeps the window's aspect ratio, fits its box
// and draws at the screen's full pixel density: a window that fits is drawn one device pixel per
// pixel. Its pictures are decoded JPEG frames, or in media mode the video track's decoded frames
// (or, where the browser cannot hand those out, the pictures a video element presents); all go
// through the same layout, so input maps the same way.

import { fitRect, pixelsPerUnit, sameShape } from './geometry.js';
import { releaseImage } from './decode.js';

export class WindowView {
  constructor(windowId, parent) {
    this.windowId = windowId;
    this.frameWidth = 0;
    this.frameHeight = 0;
    this.framesShown = 0;
    this.source = 'jpeg'; // where the pictures come from: 'jpeg' frames or a 'video' track
    this.lastPresentedAtMs = null; // wall-clock time the last picture was shown
    this.lastSequence = null;
    this.image = null;
    this.info = null;
    this.pixelsPerUnit = null; // learned from the first frame after the window was announced

    this.element = document.createElement('section');
    this.element.className = 'view';
    this.element.dataset.windowId = windowId;
    this.header = document.createElement('header');
    this.titleElement = document.createElement('span');
    this.titleElement.className = 'view-title';
    this.badge = document.createElement('span');
    this.badge.className = 'badge';
    this.header.append(this.titleElement, this.badge);
    this.stage = document.createElement('div');
    this.stage.className = 'stage';
    this.canvas = document.createElement('canvas');
    this.canvas.width = 0;
    this.canvas.height = 0;
    this.canvas.setAttribute('aria-label', `Window ${windowId}`);
    this.stage.append(this.canvas);
    this.element.append(this.header, this.stage);
    parent.append(this.element);

    this.context = this.canvas.getContext('2d', { alpha: false });
    // The stage's size, kept from the last resize: reading it for every picture would make the
    // page lay itself out again first.
    this.box = null;
    this.resizeObserver = new ResizeObserver(() => {
      this.box = { width: this.stage.clientWidth, height: this.stage.clientHeight };
      this.#layout();
    });
    this.resizeObserver.observe(this.stage);
    this.#watchPixelRatio();
    this.setInfo(null);
    this.setInteractive(false, 'View only');
  }

  setInfo(info) {
    const announced = (i) => (i ? `${i.width}x${i.height}` : null);
    if (announced(info) !== announced(this.info)) this.pixelsPerUnit = null;
    this.info = info;
    const title = info ? (info.title || '(untitled)') : `Window ${this.windowId}`;
    this.titleElement.textContent = info ? `${title} — ${info.appName}` : title;
  }

  // The window's size in its own coordinates (what input events are measured in): the image's
  // size in window units. The announced size only tells how many image pixels make a unit: the
  // host announces a window again only when its set of windows changes, so after a resize the
  // announced size is out of date while the images show the new size.
  //
  // A video's size says less: the encoder may scale the picture down on a narrow link, and up
  // again later. A video picture with the announced window's shape stands for the announced size.
  windowSize() {
    const info = this.info;
    if (this.source === 'video' && info && sameShape(this.frameWidth, this.frameHeight, info.width, info.height)) {
      return { width: info.width, height: info.height };
    }
    if (this.frameWidth > 0 && this.frameHeight > 0) {
      const k = this.pixelsPerUnit ?? 1;
      return { width: this.frameWidth / k, height: this.frameHeight / k };
    }
    if (this.info && this.info.width > 0 && this.info.height > 0) {
      return { width: this.info.width, height: this.info.height };
    }
    return { width: 0, height: 0 };
  }

  setInteractive(interactive, text) {
    this.interactive = interactive;
    this.element.dataset.interactive = String(interactive);
    this.element.classList.toggle('interactive', interactive);
    this.badge.textContent = text;
    this.canvas.tabIndex = interactive ? 0 : -1;
  }

  // A decoded JPEG frame (the view releases the image).
  show(image, frame) {
    this.#useSource('jpeg');
    releaseImage(this.image);
    this.image = image;
    this.lastSequence = frame.sequence;
    this.#present(frame.width, frame.height, Date.now());
  }

  // A picture of the window's video ({width, height, presentedAtMs} from the video feed): a
  // decoded VideoFrame, which the view keeps (for a new layout to draw again) and closes when the
  // next one comes, or a video element, whose current picture is drawn.
  showVideo(picture, frame) {
    if (this.image !== picture) releaseImage(this.image);
    this.#useSource('video');
    this.image = picture;
    this.#present(frame.width, frame.height, frame.presentedAtMs);
  }

  // The video the view showed has stopped: the canvas keeps its last picture until the next one.
  videoEnded(video) {
    if (this.image === video) this.image = null;
  }

  // A window's pictures from another source may have another pixel density (the JPEG frames
  // are in screen pixels, the video in window units): learned again from the first picture.
  #useSource(source) {
    if (this.source === source) return;
    this.source = source;
    this.pixelsPerUnit = null;
    this.element.dataset.source = source;
  }

  #present(width, height, atMs) {
    this.frameWidth = width;
    this.frameHeight = height;
    if (this.pixelsPerUnit === null) {
      this.pixelsPerUnit = (this.info && pixelsPerUnit(width, height, this.info.width, this.info.height)) ?? 1;
    }
    this.framesShown += 1;
    this.lastPresentedAtMs = atMs;
    this.element.classList.add('has-frame');
    this.#layout();
  }

  // The size the picture stands for: its own, but a video picture the encoder scaled down (with
  // the window's shape) stands for the whole window and is drawn at the window's size.
  #imageSize() {
    const info = this.info;
    if (this.source === 'video' && info && this.frameWidth < info.width
        && sameShape(this.frameWidth, this.frameHeight, info.width, info.height)) {
      return { width: info.width, height: info.height };
    }
    return { width: this.frameWidth, height: this.frameHeight };
  }

  // A page zoom or a move to another screen changes the pixel ratio without resizing the box.
  #watchPixelRatio() {
    if (typeof matchMedia !== 'function') return;
    const query = matchMedia(`(resolution: ${globalThis.devicePixelRatio || 1}dppx)`);
    const changed = () => {
      this.#layout();
      this.#watchPixelRatio();
    };
    query.addEventListener('change', changed, { once: true });
    this.stopWatchingRatio = () => query.removeEventListener('change', changed);
  }

  #layout() {
    if (!this.frameWidth || !this.frameHeight) return;
    const ratio = globalThis.devicePixelRatio || 1;
    const size = this.#imageSize();
    this.box ??= { width: this.stage.clientWidth, height: this.stage.clientHeight };
    const box = fitRect(this.box.width, this.box.height, size.width, size.height, ratio);
    if (box.cssWidth === 0) return;
    if (this.canvas.style.width !== `${box.cssWidth}px`) this.canvas.style.width = `${box.cssWidth}px`;
    if (this.canvas.style.height !== `${box.cssHeight}px`) this.canvas.style.height = `${box.cssHeight}px`;
    if (this.canvas.width !== box.pixelWidth) this.canvas.width = box.pixelWidth;
    if (this.canvas.height !== box.pixelHeight) this.canvas.height = box.pixelHeight;
    if (this.image) {
      const unscaled = box.pixelWidth === this.frameWidth && box.pixelHeight === this.frameHeight;
      this.context.imageSmoothingEnabled = !unscaled;
      this.context.imageSmoothingQuality = 'high';
      this.context.drawImage(this.image, 0, 0, box.pixelWidth, box.pixelHeight);
    }
  }

  destroy() {
    this.resizeObserver.disconnect();
    this.stopWatchingRatio?.();
    releaseImage(this.image);
    this.image = null;
    this.element.remove();
  }
}
