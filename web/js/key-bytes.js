// What a key sends to a terminal, as the terminal in a tile would send it, for keys typed before
// that terminal could take them. A key is described as the page names it: {key, ctrl, alt,
// shift, meta}, `key` being KeyboardEvent.key ("a", "Enter", "ArrowUp", "F5").
import { utf8 } from './bytes.js';

const ESC = '\x1b';

// Keys whose sequence ends in a letter: "ESC [ A", or "ESC [ 1 ; m A" with modifiers m.
const CURSOR = { ArrowUp: 'A', ArrowDown: 'B', ArrowRight: 'C', ArrowLeft: 'D', Home: 'H',
                 End: 'F' };
const FUNCTION_LETTER = { F1: 'P', F2: 'Q', F3: 'R', F4: 'S' };
// Keys whose sequence is "ESC [ n ~", or "ESC [ n ; m ~" with modifiers m.
const TILDE = { Insert: 2, Delete: 3, PageUp: 5, PageDown: 6, F5: 15, F6: 17, F7: 18, F8: 19,
                F9: 20, F10: 21, F11: 23, F12: 24 };
// Ctrl with a key that is no letter.
const CONTROL = { ' ': '\x00', '@': '\x00', 2: '\x00', '[': ESC, 3: ESC, '\\': '\x1c', 4: '\x1c',
                  ']': '\x1d', 5: '\x1d', '^': '\x1e', 6: '\x1e', _: '\x1f', 7: '\x1f', 8: '\x7f' };

function modifiers({ shift, alt, ctrl, meta }) {
  return (shift ? 1 : 0) | (alt ? 2 : 0) | (ctrl ? 4 : 0) | (meta ? 8 : 0);
}

function sequence(key, modes) {
  const mods = modifiers(key);
  const name = key.key;
  if (name in CURSOR) {
    if (mods) return `${ESC}[1;${mods + 1}${CURSOR[name]}`;
    return `${ESC}${modes.applicationCursor ? 'O' : '['}${CURSOR[name]}`;
  }
  if (name in FUNCTION_LETTER) {
    const letter = FUNCTION_LETTER[name];
    return mods ? `${ESC}[1;${mods + 1}${letter}` : `${ESC}O${letter}`;
  }
  if (name in TILDE) {
    if ((name === 'PageUp' || name === 'PageDown') && key.shift) return null; // scrolls the view
    return mods ? `${ESC}[${TILDE[name]};${mods + 1}~` : `${ESC}[${TILDE[name]}~`;
  }
  const alt = key.alt ? ESC : '';
  switch (name) {
    case 'Enter': return `${alt}\r`;
    case 'Backspace': return `${alt}${key.ctrl ? '\b' : '\x7f'}`;
    case 'Tab': return key.shift ? `${ESC}[Z` : '\t';
    case 'Escape': return `${alt}${ESC}`;
  }
  if ([...name].length !== 1 || key.meta) return null;
  if (key.ctrl) {
    const lower = name.toLowerCase();
    const control = lower >= 'a' && lower <= 'z' ? String.fromCharCode(lower.charCodeAt(0) - 96)
      : CONTROL[name];
    return control === undefined ? null : `${alt}${control}`;
  }
  return `${alt}${name}`;
}

// The bytes of one key, or null for a key that types nothing into a terminal (a modifier alone,
// a dead key, the application's Ctrl+Shift commands). `modes.applicationCursor`: the terminal
// asked for the cursor keys' application form.
export function keyBytes(key, modes = {}) {
  if (!key || typeof key.key !== 'string' || (key.ctrl && key.shift)) return null;
  const text = sequence(key, modes);
  return text === null ? null : utf8(text);
}

// What a paste sends to a terminal, as the terminal in a tile sends it: line ends as Enter, and
// marked as pasted when the program asked for that (`modes.bracketedPaste`).
export function pasteBytes(text, modes = {}) {
  const typed = text.replace(/\r?\n/g, '\r');
  return utf8(modes.bracketedPaste ? `${ESC}[200~${typed}${ESC}[201~` : typed);
}

// A key event of the page as such a description.
export function describeKey(event) {
  return { key: event.key, ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey,
           meta: event.metaKey };
}
