import test from 'node:test';
import assert from 'node:assert/strict';
import { fitRect, pixelsPerUnit, sameShape, viewToWindow } from '../app/src/geometry.js';
import { WheelAccumulator, buttonName } from '../app/src/input-events.js';

test('a window that fits is drawn one device pixel per pixel; a larger one is scaled down with its shape', () => {
  const cases = [
    // box w, h (CSS), image w, h, dpr -> css w, h, backing store w, h
    [1605, 1003, 1600, 1000, 1, 1600, 1000, 1600, 1000], // fits: not stretched to the box
    [1000, 400, 1280, 720, 2, 640, 360, 1280, 720], // fits in device pixels at a ratio of 2
    [300, 300, 100, 200, 1.5, 100 / 1.5, 200 / 1.5, 100, 200],
    [2560, 1440, 640, 360, 3, 640 / 3, 120, 640, 360],
    [1000, 1000, 1280, 720, 1, 1000, 562, 1000, 562], // too large: scaled down
    [800, 800, 1600, 1000, 1, 800, 500, 800, 500],
    [700, 800, 1600, 1000, 2, 700, 437.5, 1400, 875],
    [1000, 300, 1600, 1000, 1.25, 480, 300, 600, 375],
  ];
  for (const [bw, bh, iw, ih, dpr, cw, ch, pw, ph] of cases) {
    const rect = fitRect(bw, bh, iw, ih, dpr);
    assert.deepEqual(rect, { cssWidth: cw, cssHeight: ch, pixelWidth: pw, pixelHeight: ph }, `${iw}x${ih} in ${bw}x${bh} at ${dpr}`);
    // The page shows the backing store without resampling it, and keeps the image's shape.
    assert.equal(rect.cssWidth * dpr, rect.pixelWidth);
    assert.ok(Math.abs(rect.pixelWidth / rect.pixelHeight - iw / ih) < 2 / rect.pixelHeight);
    assert.ok(rect.cssWidth <= bw && rect.cssHeight <= bh);
  }
  assert.deepEqual(fitRect(0, 100, 10, 10, 1), { cssWidth: 0, cssHeight: 0, pixelWidth: 0, pixelHeight: 0 });
});

test('page positions map to window coordinates at any view scale and pixel ratio', () => {
  // The window is 1280x800 in its own units; the view shows it at various sizes. A position
  // maps to the window unit under it, whatever the scale.
  const window = { width: 1280, height: 800 };
  for (const [cssWidth, dpr] of [[1280, 1], [640, 2], [320, 1.25], [2560, 3], [999, 1.5]]) {
    const box = fitRect(cssWidth, 10000, window.width, window.height, dpr);
    const rect = { left: 30.5, top: 50, width: box.cssWidth, height: box.cssHeight };
    const scale = box.cssWidth / window.width;
    // The centre of window unit (x, y) on the page.
    const at = (x, y) => viewToWindow(rect.left + (x + 0.5) * scale, rect.top + (y + 0.5) * (box.cssHeight / window.height), rect, window.width, window.height);
    for (const [x, y] of [[0, 0], [640, 400], [320, 600], [1279, 799], [17, 3]]) {
      assert.deepEqual(at(x, y), { x, y }, `(${x}, ${y}) at width ${cssWidth}, ratio ${dpr}`);
    }
  }
  // Announced window size and image size may differ (a high-density capture): positions are in
  // the window's units, not the image's.
  const rect = { left: 0, top: 0, width: 500, height: 250 };
  assert.deepEqual(viewToWindow(250, 125, rect, 1000, 500), { x: 500, y: 250 });
});

test('window coordinates stay inside the window', () => {
  const rect = { left: 10, top: 10, width: 200, height: 100 };
  assert.deepEqual(viewToWindow(0, 0, rect, 400, 200), { x: 0, y: 0 });
  assert.deepEqual(viewToWindow(500, 500, rect, 400, 200), { x: 399, y: 199 });
  assert.equal(viewToWindow(5, 5, { left: 0, top: 0, width: 0, height: 0 }, 400, 200), null);
});

test('wheel movement becomes whole lines, with fractions carried over', () => {
  const wheel = new WheelAccumulator();
  wheel.add(0, 100, 0); // one mouse-wheel notch in pixels: 2.5 lines
  assert.deepEqual(wheel.take(), { dx: 0, dy: 2 });
  wheel.add(0, 10, 0); // 0.25 more: 0.75 in all, nothing to send yet
  assert.equal(wheel.take(), null);
  wheel.add(0, 10, 0);
  assert.deepEqual(wheel.take(), { dx: 0, dy: 1 });
  wheel.add(-3, -3, 1); // lines
  assert.deepEqual(wheel.take(), { dx: -3, dy: -3 });
  wheel.add(0, 1, 2); // a page
  assert.deepEqual(wheel.take(), { dx: 0, dy: 20 });
  wheel.add(-12, 0, 0);
  wheel.reset();
  assert.equal(wheel.take(), null);
});

test('browser buttons map to left, middle and right only', () => {
  assert.deepEqual([0, 1, 2, 3, 4].map(buttonName), ['left', 'middle', 'right', undefined, undefined]);
});

test('image pixels per window unit: a whole multiple on both axes, else unknown', () => {
  const cases = [
    // image w, h, announced w, h -> pixels per unit
    [320, 240, 320, 240, 1],
    [1280, 800, 640, 400, 2], // a high-density screen
    [1281, 801, 640, 400, 2],
    [960, 600, 320, 200, 3],
    [500, 300, 320, 240, null], // resized since it was announced
    [640, 240, 320, 240, null],
    [320, 240, 0, 0, null],
  ];
  for (const [iw, ih, aw, ah, k] of cases) assert.equal(pixelsPerUnit(iw, ih, aw, ah), k, `${iw}x${ih} for ${aw}x${ah}`);
});

test('a picture has the shape of the announced window when its sides keep the ratio within 1 %', () => {
  const cases = [
    [640, 400, 640, 400, true],
    [480, 300, 640, 400, true], // scaled down by the encoder
    [959, 600, 1279, 800, true],
    [640, 360, 640, 400, false], // resized since it was announced
    [0, 0, 640, 400, false],
    [640, 400, 0, 0, false],
  ];
  for (const [iw, ih, aw, ah, same] of cases) assert.equal(sameShape(iw, ih, aw, ah), same, `${iw}x${ih} for ${aw}x${ah}`);
});
