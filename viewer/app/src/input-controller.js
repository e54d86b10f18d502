// Mouse, wheel and keyboard input from the view of the host's input window. Pointer moves and
// wheel turns are gathered and sent at most once per animation frame; buttons and keys go at
// once, after any pending move, so the host sees them in order and at the right place. Keys and
// buttons still held when the view loses focus, the page is hidden or the pointer is taken away
// are released with the matching up events, so nothing stays pressed on the host.

import { viewToWindow } from './geometry.js';
import {
  buttonName, keyEvent, mouseDown, mouseMove, mouseUp, scroll, WheelAccumulator,
} from './input-events.js';
import { isModifierCode, macKeyCode, modifiersFromEvent, modifiersFromHeldCodes } from './keycodes.js';

const BUTTON_BITS = [[1, 'left'], [2, 'right'], [4, 'middle']];

export class InputController {
  // element: the view's canvas; windowSize(): {width, height} in window units; send(event).
  constructor({ element, windowSize, send, requestFrame = (cb) => requestAnimationFrame(cb) }) {
    Object.assign(this, { element, windowSize, send, requestFrame });
    this.heldButtons = new Set();
    this.heldKeys = new Map(); // KeyboardEvent.code -> held since
    this.position = null;
    this.pendingMove = false;
    this.wheel = new WheelAccumulator();
    this.frameRequested = false;
    this.listeners = [];

    this.#listen(element, 'pointerdown', (e) => this.#onPointer(e, true));
    this.#listen(element, 'pointermove', (e) => this.#onPointer(e, false));
    this.#listen(element, 'pointerup', (e) => this.#onPointer(e, true));
    this.#listen(element, 'pointercancel', () => this.releaseAll());
    this.#listen(element, 'contextmenu', (e) => e.preventDefault());
    this.#listen(element, 'wheel', (e) => this.#onWheel(e), { passive: false });
    this.#listen(element, 'keydown', (e) => this.#onKey(e, true));
    this.#listen(element, 'keyup', (e) => this.#onKey(e, false));
    this.#listen(element, 'blur', () => this.releaseAll());
    this.#listen(globalThis, 'blur', () => this.releaseAll());
    this.#listen(globalThis.document, 'visibilitychange', () => {
      if (globalThis.document.visibilityState === 'hidden') this.releaseAll();
    });
  }

  destroy() {
    this.releaseAll();
    for (const [target, name, handler, options] of this.listeners) target?.removeEventListener(name, handler, options);
    this.listeners = [];
  }

  // Sends the up events for everything held.
  releaseAll() {
    this.#flushMove();
    const at = this.position ?? { x: 0, y: 0 };
    for (const button of [...this.heldButtons]) {
      this.heldButtons.delete(button);
      this.send(mouseUp(button, at.x, at.y));
    }
    const codes = [...this.heldKeys.keys()];
    const ordered = [...codes.filter((c) => !isModifierCode(c)), ...codes.filter(isModifierCode)];
    for (const code of ordered) {
      this.heldKeys.delete(code);
      const event = keyEvent(false, code, modifiersFromHeldCodes(this.heldKeys.keys()));
      if (event) this.send(event);
    }
    this.wheel.reset();
  }

  #listen(target, name, handler, options) {
    if (!target) return;
    target.addEventListener(name, handler, options);
    this.listeners.push([target, name, handler, options]);
  }

  #locate(event) {
    const size = this.windowSize();
    if (!size.width || !size.height) return null;
    return viewToWindow(event.clientX, event.clientY, this.element.getBoundingClientRect(), size.width, size.height);
  }

  #onPointer(event, isButtonChange) {
    const at = this.#locate(event);
    if (!at) return;
    this.position = at;
    if (event.type === 'pointerdown') {
      this.element.focus({ preventScroll: true });
      try { this.element.setPointerCapture(event.pointerId); } catch { /* not capturable */ }
      event.preventDefault();
    }
    // Buttons: compare the buttons the browser reports with those held; a chorded press or
    // release shows up as a pointermove with a changed `buttons`.
    const pressed = new Set(BUTTON_BITS.filter(([bit]) => event.buttons & bit).map(([, name]) => name));
    if (event.type === 'pointerdown' && buttonName(event.button)) pressed.add(buttonName(event.button));
    if (event.type === 'pointerup' && buttonName(event.button)) pressed.delete(buttonName(event.button));
    const changed = [...pressed].some((b) => !this.heldButtons.has(b))
      || [...this.heldButtons].some((b) => !pressed.has(b));
    if (!changed) {
      if (!isButtonChange) this.#queueMove();
      return;
    }
    this.#flushMove(true);
    for (const button of [...this.heldButtons]) {
      if (!pressed.has(button)) {
        this.heldButtons.delete(button);
        this.send(mouseUp(button, at.x, at.y));
      }
    }
    for (const button of pressed) {
      if (!this.heldButtons.has(button)) {
        this.heldButtons.add(button);
        this.send(mouseDown(button, at.x, at.y));
      }
    }
  }

  #onWheel(event) {
    const at = this.#locate(event);
    if (!at) return;
    event.preventDefault();
    this.position = at;
    this.wheel.add(event.deltaX, event.deltaY, event.deltaMode);
    this.#requestFlush();
  }

  #onKey(event, down) {
    const code = event.code;
    if (macKeyCode(code) === undefined) return;
    event.preventDefault();
    this.#flushMove();
    if (down) {
      this.heldKeys.set(code, true);
      this.send(keyEvent(true, code, modifiersFromEvent(event)));
      return;
    }
    if (!this.heldKeys.has(code)) return;
    this.heldKeys.delete(code);
    this.send(keyEvent(false, code, modifiersFromEvent(event)));
    // While Command is held, browsers on macOS deliver no keyup for the other keys: release
    // them with it.
    if (code === 'MetaLeft' || code === 'MetaRight' || code === 'OSLeft' || code === 'OSRight') {
      for (const other of [...this.heldKeys.keys()]) {
        if (isModifierCode(other)) continue;
        this.heldKeys.delete(other);
        this.send(keyEvent(false, other, modifiersFromHeldCodes(this.heldKeys.keys())));
      }
    }
  }

  #queueMove() {
    this.pendingMove = true;
    this.#requestFlush();
  }

  #requestFlush() {
    if (this.frameRequested) return;
    this.frameRequested = true;
    this.requestFrame(() => {
      this.frameRequested = false;
      this.#flushMove();
    });
  }

  // Sends the pending move and scroll. `beforeButton` skips the move when the button event that
  // follows carries the same position anyway.
  #flushMove(beforeButton = false) {
    if (this.pendingMove && this.position && !beforeButton) this.send(mouseMove(this.position.x, this.position.y));
    this.pendingMove = false;
    const lines = this.wheel.take();
    if (lines && this.position) this.send(scroll(lines.dx, lines.dy, this.position.x, this.position.y));
  }
}
