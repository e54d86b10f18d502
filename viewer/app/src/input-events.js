// Builds the remote input events the host injects into its input window. Field order follows
// the host's own encoding of these records.

import { macKeyCode } from './keycodes.js';

const BUTTONS = { 0: 'left', 1: 'middle', 2: 'right' };

// DOM MouseEvent.button to the host's button name, or undefined for back/forward buttons.
export function buttonName(domButton) {
  return BUTTONS[domButton];
}

export function mouseMove(x, y) {
  return { type: 'mouse_move', x, y };
}

export function mouseDown(button, x, y) {
  return { type: 'mouse_down', button, x, y };
}

export function mouseUp(button, x, y) {
  return { type: 'mouse_up', button, x, y };
}

export function scroll(dx, dy, x, y) {
  return { type: 'scroll', dx, dy, x, y };
}

export function keyEvent(down, code, modifiers) {
  const keyCode = macKeyCode(code);
  if (keyCode === undefined) return null;
  return {
    type: down ? 'key_down' : 'key_up',
    key_code: keyCode,
    modifiers: {
      shift: Boolean(modifiers.shift),
      control: Boolean(modifiers.control),
      alt: Boolean(modifiers.alt),
      command: Boolean(modifiers.command),
    },
  };
}

const PIXELS_PER_LINE = 40;
const LINES_PER_PAGE = 20;

// Turns wheel deltas into whole scroll lines. The host scrolls by whole lines, dropping any
// fraction, so fractions are carried here until they add up: slow trackpad scrolling still
// moves. Positive dy scrolls down, like the browser's deltaY.
export class WheelAccumulator {
  constructor() {
    this.dx = 0;
    this.dy = 0;
  }

  add(deltaX, deltaY, deltaMode) {
    const factor = deltaMode === 1 ? 1 : deltaMode === 2 ? LINES_PER_PAGE : 1 / PIXELS_PER_LINE;
    this.dx += deltaX * factor;
    this.dy += deltaY * factor;
  }

  // Whole lines gathered so far, or null when there are none yet.
  take() {
    const dx = Math.trunc(this.dx);
    const dy = Math.trunc(this.dy);
    if (dx === 0 && dy === 0) return null;
    this.dx -= dx;
    this.dy -= dy;
    return { dx, dy };
  }

  reset() {
    this.dx = 0;
    this.dy = 0;
  }
}
