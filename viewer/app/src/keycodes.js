// KeyboardEvent.code (the physical key, independent of the user's layout) to the macOS virtual
// key code of the key in the same place on a US keyboard.

export const MAC_KEY_CODES = Object.freeze({
  // Letters
  KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9,
  KeyB: 11, KeyQ: 12, KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17, KeyO: 31, KeyU: 32,
  KeyI: 34, KeyP: 35, KeyL: 37, KeyJ: 38, KeyK: 40, KeyN: 45, KeyM: 46,
  // Digits row
  Digit1: 18, Digit2: 19, Digit3: 20, Digit4: 21, Digit6: 22, Digit5: 23, Digit9: 25,
  Digit7: 26, Digit8: 28, Digit0: 29,
  // Punctuation
  Equal: 24, Minus: 27, BracketRight: 30, BracketLeft: 33, Quote: 39, Semicolon: 41,
  Backslash: 42, Comma: 43, Slash: 44, Period: 47, Backquote: 50, IntlBackslash: 10,
  // Whitespace and editing
  Enter: 36, Tab: 48, Space: 49, Backspace: 51, Escape: 53, Delete: 117, Insert: 114, Help: 114,
  // Navigation
  Home: 115, PageUp: 116, End: 119, PageDown: 121,
  ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125, ArrowUp: 126,
  // Function keys (PC keyboards' Print Screen, Scroll Lock and Pause sit where F13-F15 are)
  F1: 122, F2: 120, F3: 99, F4: 118, F5: 96, F6: 97, F7: 98, F8: 100, F9: 101, F10: 109,
  F11: 103, F12: 111, F13: 105, F14: 107, F15: 113, F16: 106, F17: 64, F18: 79, F19: 80, F20: 90,
  PrintScreen: 105, ScrollLock: 107, Pause: 113,
  // Keypad (Num Lock is the Mac keypad's Clear key)
  Numpad0: 82, Numpad1: 83, Numpad2: 84, Numpad3: 85, Numpad4: 86, Numpad5: 87, Numpad6: 88,
  Numpad7: 89, Numpad8: 91, Numpad9: 92, NumpadDecimal: 65, NumpadMultiply: 67, NumpadAdd: 69,
  NumpadSubtract: 78, NumpadDivide: 75, NumpadEnter: 76, NumpadEqual: 81, NumLock: 71,
  NumpadComma: 95,
  // Modifiers
  ShiftLeft: 56, ShiftRight: 60, ControlLeft: 59, ControlRight: 62, AltLeft: 58, AltRight: 61,
  MetaLeft: 55, MetaRight: 54, OSLeft: 55, OSRight: 54, CapsLock: 57, Fn: 63,
  // Media and Japanese keys that Mac keyboards have
  AudioVolumeUp: 72, AudioVolumeDown: 73, AudioVolumeMute: 74, ContextMenu: 110,
  IntlYen: 93, IntlRo: 94, Lang1: 104, Lang2: 102,
});

// Codes that deliberately share a Mac key with another code.
export const KEY_CODE_ALIASES = Object.freeze({
  Help: 'Insert', PrintScreen: 'F13', ScrollLock: 'F14', Pause: 'F15', OSLeft: 'MetaLeft',
  OSRight: 'MetaRight',
});

export function macKeyCode(code) {
  return Object.hasOwn(MAC_KEY_CODES, code) ? MAC_KEY_CODES[code] : undefined;
}

const MODIFIER_CODES = {
  shift: ['ShiftLeft', 'ShiftRight'],
  control: ['ControlLeft', 'ControlRight'],
  alt: ['AltLeft', 'AltRight'],
  command: ['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight'],
};

export function modifiersFromEvent(event) {
  return {
    shift: Boolean(event.shiftKey),
    control: Boolean(event.ctrlKey),
    alt: Boolean(event.altKey),
    command: Boolean(event.metaKey),
  };
}

// The modifier state implied by a set of held KeyboardEvent.code values.
export function modifiersFromHeldCodes(codes) {
  const held = new Set(codes);
  const result = {};
  for (const [name, list] of Object.entries(MODIFIER_CODES)) result[name] = list.some((c) => held.has(c));
  return result;
}

export function isModifierCode(code) {
  return Object.values(MODIFIER_CODES).some((list) => list.includes(code));
}
