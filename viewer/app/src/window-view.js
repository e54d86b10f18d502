// One captured window on the page: a canvas that keeps the window's aspect ratio, fits its box
// and draws at the screen's full pixel density. Its pictures are decoded JPEG frames, or in media
// mode the pictures a video element presents; both go through the same layout, so input maps the
// same way.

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
    this.resizeObserver = new ResizeObserver(() => this.#layout());
    this.resizeObserver.observe(this.stage);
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

  // The picture `video` presents now ({width, height, presentedAtMs} from the video feed). The
  // video stays the view's image, so a new layout draws its current picture.
  showVideo(video, frame) {
    if (this.source !== 'video') releaseImage(this.image);
    this.#useSource('video');
    this.image = video;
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

  #layout() {
    if (!this.frameWidth || !this.frameHeight) return;
    const ratio = globalThis.devicePixelRatio || 1;
    const box = fitRect(this.stage.clientWidth, this.stage.clientHeight, this.frameWidth, this.frameHeight, ratio);
    if (box.cssWidth === 0) return;
    if (this.canvas.style.width !== `${box.cssWidth}px`) this.canvas.style.width = `${box.cssWidth}px`;
    if (this.canvas.style.height !== `${box.cssHeight}px`) this.canvas.style.height = `${box.cssHeight}px`;
    if (this.canvas.width !== box.pixelWidth) this.canvas.width = box.pixelWidth;
    if (this.canvas.height !== box.pixelHeight) this.canvas.height = box.pixelHeight;
    if (this.image) {
      this.context.imageSmoothingEnabled = true;
      this.context.imageSmoothingQuality = 'high';
      this.context.drawImage(this.image, 0, 0, box.pixelWidth, box.pixelHeight);
    }
  }

  destroy() {
    this.resizeObserver.disconnect();
    releaseImage(this.image);
    this.image = null;
    this.element.remove();
  }
}
