// One captured window on the page: a canvas that keeps the window's aspect ratio, fits its box
// and draws at the screen's full pixel density.

import { fitRect, pixelsPerUnit } from './geometry.js';
import { releaseImage } from './decode.js';

export class WindowView {
  constructor(windowId, parent) {
    this.windowId = windowId;
    this.frameWidth = 0;
    this.frameHeight = 0;
    this.framesShown = 0;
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
  windowSize() {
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

  show(image, frame) {
    releaseImage(this.image);
    this.image = image;
    this.frameWidth = frame.width;
    this.frameHeight = frame.height;
    if (this.pixelsPerUnit === null) {
      this.pixelsPerUnit = (this.info && pixelsPerUnit(frame.width, frame.height, this.info.width, this.info.height)) ?? 1;
    }
    this.lastSequence = frame.sequence;
    this.framesShown += 1;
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
