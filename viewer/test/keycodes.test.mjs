import test from 'node:test';
import assert from 'node:assert/strict';
import { MAC_KEY_CODES, KEY_CODE_ALIASES, macKeyCode, modifiersFromHeldCodes } from '../app/src/keycodes.js';
import { keyEvent } from '../app/src/input-events.js';

test('known macOS virtual key codes', () => {
  const known = {
    KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9, KeyB: 11,
    KeyQ: 12, KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17, KeyO: 31, KeyU: 32, KeyI: 34, KeyP: 35,
    KeyL: 37, KeyJ: 38, KeyK: 40, KeyN: 45, KeyM: 46, Digit1: 18, Digit2: 19, Digit3: 20, Digit4: 21,
    Digit5: 23, Digit6: 22, Digit7: 26, Digit8: 28, Digit9: 25, Digit0: 29, Equal: 24, Minus: 27,
    BracketRight: 30, BracketLeft: 33, Quote: 39, Semicolon: 41, Backslash: 42, Comma: 43, Slash: 44,
    Period: 47, Backquote: 50, Enter: 36, Tab: 48, Space: 49, Backspace: 51, Escape: 53, Delete: 117,
    F1: 122, F2: 120, F3: 99, F4: 118, F5: 96, F6: 97, F7: 98, F8: 100, F9: 101, F10: 109, F11: 103,
    F12: 111, F13: 105, F14: 107, F15: 113, F16: 106, F17: 64, F18: 79, F19: 80, F20: 90,
    Home: 115, End: 119, PageUp: 116, PageDown: 121, ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125,
    ArrowUp: 126, ShiftLeft: 56, ShiftRight: 60, ControlLeft: 59, ControlRight: 62, AltLeft: 58,
    AltRight: 61, MetaLeft: 55, MetaRight: 54, CapsLock: 57, Numpad0: 82, Numpad5: 87, Numpad7: 89,
    Numpad8: 91, Numpad9: 92, NumpadEnter: 76, NumpadDecimal: 65, NumpadMultiply: 67, NumpadAdd: 69,
    NumpadSubtract: 78, NumpadDivide: 75, NumpadEqual: 81, NumLock: 71,
  };
  for (const [code, expected] of Object.entries(known)) assert.equal(macKeyCode(code), expected, code);
});

test('every key of a US keyboard is mapped', () => {
  const letters = [...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'].map((c) => `Key${c}`);
  const digits = [...'0123456789'].map((d) => `Digit${d}`);
  const fkeys = Array.from({ length: 20 }, (_, i) => `F${i + 1}`);
  const keypad = [...'0123456789'].map((d) => `Numpad${d}`).concat(
    ['NumpadDecimal', 'NumpadMultiply', 'NumpadAdd', 'NumpadSubtract', 'NumpadDivide', 'NumpadEnter', 'NumpadEqual', 'NumLock'],
  );
  const others = [
    'Backquote', 'Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Comma',
    'Period', 'Slash', 'Space', 'Enter', 'Tab', 'Escape', 'Backspace', 'Delete', 'Insert', 'Home', 'End',
    'PageUp', 'PageDown', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'ShiftLeft', 'ShiftRight',
    'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'CapsLock', 'ContextMenu',
    'PrintScreen', 'ScrollLock', 'Pause',
  ];
  const missing = [...letters, ...digits, ...fkeys, ...keypad, ...others].filter((c) => macKeyCode(c) === undefined);
  assert.deepEqual(missing, []);
  for (const code of ['KeyÄ', 'toString', 'constructor', '']) assert.equal(macKeyCode(code), undefined, code);
});

test('no two keys share a code unless they are the same key under two names', () => {
  const byValue = new Map();
  for (const [code, value] of Object.entries(MAC_KEY_CODES)) {
    if (Object.hasOwn(KEY_CODE_ALIASES, code)) {
      assert.equal(value, MAC_KEY_CODES[KEY_CODE_ALIASES[code]], `${code} matches the key it aliases`);
      continue;
    }
    assert.ok(!byValue.has(value), `${code} and ${byValue.get(value)} both give ${value}`);
    byValue.set(value, code);
  }
  for (const value of byValue.keys()) assert.ok(Number.isInteger(value) && value >= 0 && value <= 127);
});

test('key events carry the four modifiers, Meta as command', () => {
  assert.deepEqual(keyEvent(true, 'Enter', { command: true }), {
    type: 'key_down', key_code: 36, modifiers: { shift: false, control: false, alt: false, command: true },
  });
  assert.equal(keyEvent(false, 'Unidentified', {}), null);
  assert.deepEqual(modifiersFromHeldCodes(['ShiftRight', 'MetaLeft', 'KeyA']),
    { shift: true, control: false, alt: false, command: true });
  assert.deepEqual(modifiersFromHeldCodes(['ControlLeft', 'AltRight']),
    { shift: false, control: true, alt: true, command: false });
});
