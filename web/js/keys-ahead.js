// Keys typed before the terminal meant for them can take them: while the page starts, while a
// tile's session is made, while a newly shown terminal reads its screen. A terminal keeps what
// is typed ahead, so they are held here in order and written into that terminal once it can
// take them, before any key typed into it; where no terminal will (none to show, the person
// moved elsewhere), they are dropped whole and shown as not sent, never a part of them.
//
// KeysAhead is pure; catchKeysAhead() adds the page's side: its own key events while it holds,
// and the entry point through which the application hands over the keys that were typed into
// its window before the page was ready for them, which it holds until the page asks.
import { keyBytes, pasteBytes, describeKey } from './key-bytes.js';
import { concatBytes } from './bytes.js';
import { INPUT_LIMIT } from './input-split.js';
import { isPasteKey } from './paste-key.js';
import { isLeaveKey } from './leave-key.js';

const hasPasteHandler = () => Boolean(window.webkit?.messageHandlers?.qelPaste);

// At most this many keys are held, as in the application: a key sends at most 8 bytes, so all of
// them go in one input of the terminal (16,384 bytes), never in part. Past it, none are sent;
// nor when a paste among them makes them longer than one input.
export const KEYS_AHEAD_LIMIT = 2048;

const TOO_MANY = 'more keys were typed than the window keeps while it opens';
const TOO_LONG = `what was typed and pasted is longer than one input of the terminal (${INPUT_LIMIT} bytes)`;
// Why the application could not keep them, as it says.
const LOST_BY_THE_APPLICATION = {
  'too-many': TOO_MANY,
  'no-text': 'the clipboard had no text for the paste typed among them',
  'no-answer': 'the clipboard did not answer for the paste typed among them',
};

export class KeysAhead {
  constructor() {
    this.holding = true; // from the page's first script on
    this.keys = [];
    this.lost = 0; // keys the application could not keep for the page
    this.lostBecause = TOO_MANY;
    this.turn = 0; // grows whenever the keys' destination changes
  }

  get count() {
    return this.keys.length + this.lost;
  }

  // A key typed while holding, as {key, ctrl, alt, shift, meta}, or a paste as {paste: text}.
  hold(key) {
    if (this.count < KEYS_AHEAD_LIMIT) this.keys.push(key);
    else this.lose(1, TOO_MANY);
  }

  lose(count, reason) {
    if (this.lost === 0) this.lostBecause = reason;
    this.lost += count;
  }

  // What the application kept: {keys: [...], lost: count}; anything malformed counts as lost.
  handOver(handed) {
    const keys = Array.isArray(handed?.keys) ? handed.keys : [];
    for (const key of keys) {
      if (key && (typeof key.key === 'string' || typeof key.paste === 'string')) this.hold(key);
      else this.lose(1, TOO_MANY);
    }
    if (Number.isSafeInteger(handed?.lost) && handed.lost > 0) {
      this.lose(handed.lost, LOST_BY_THE_APPLICATION[handed.why] ?? TOO_MANY);
    }
  }

  // Keys go to a terminal that is not ready yet: hold them from now on. Returns the turn that
  // a later release or drop must still be in.
  resume() {
    this.holding = true;
    this.turn += 1;
    return this.turn;
  }

  // The terminal takes the keys: the bytes of every held key, in order, with `modes` of that
  // terminal; when some could not be kept, or all of them do not fit one input, none are sent,
  // `dropped` counts them all and `reason` says why.
  release(modes = {}) {
    const { keys, lost, lostBecause } = this;
    this.end();
    if (lost > 0) return { bytes: new Uint8Array(0), dropped: keys.length + lost, reason: lostBecause };
    const bytes = concatBytes(keys.map((key) => (typeof key.paste === 'string'
      ? pasteBytes(key.paste, modes) : keyBytes(key, modes))).filter(Boolean));
    if (bytes.length > INPUT_LIMIT) return { bytes: new Uint8Array(0), dropped: keys.length, reason: TOO_LONG };
    return { bytes, dropped: 0 };
  }

  // No terminal will take the keys: returns how many are dropped.
  drop() {
    const count = this.count;
    this.end();
    return count;
  }

  end() {
    this.holding = false;
    this.keys = [];
    this.lost = 0;
    this.lostBecause = TOO_MANY;
    this.turn += 1;
  }
}

// The text shown for dropped keys.
export function notSentText(count, reason) {
  return `Not sent (${count} keys typed before the terminal was ready): ${reason}`;
}

// Holds the page's keys while `ahead` holds, and what is pasted among them in its place, defines window.qelTypedAhead for the application's
// hand-over and asks the application for it. Keys handed over while nothing holds (the page
// started before the answer came) are held again and `ahead.arrived()` is told, to give them to
// the focused terminal: they were typed before any key the page has seen itself. Call from a
// module's first statement.
export function catchKeysAhead() {
  const ahead = new KeysAhead();
  ahead.arrived = null;
  window.addEventListener('keydown', (event) => {
    // The paste key is no key to send: what it pastes comes as a paste event, held below. The
    // key that leaves the terminal is the page's own.
    if (!ahead.holding || event.isComposing || (hasPasteHandler() && isPasteKey(event)) || isLeaveKey(event)) return;
    const key = describeKey(event);
    if (!keyBytes(key)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    ahead.hold(key);
  }, true);
  window.addEventListener('paste', (event) => {
    if (!ahead.holding) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    ahead.hold({ paste: event.clipboardData?.getData('text/plain') ?? '' });
  }, true);
  window.qelTypedAhead = (handed) => {
    if (ahead.holding) {
      ahead.handOver(handed);
      return;
    }
    ahead.resume();
    ahead.handOver(handed);
    if (ahead.arrived) ahead.arrived();
    else ahead.drop();
  };
  // The application holds the window's keys until the page is ready for them: now.
  window.webkit?.messageHandlers?.qelTypedAhead?.postMessage({});
  return ahead;
}

// Gives what `ahead` holds to `terminal` (a TerminalTile) once that has read its screen, with the
// keyboard focus. `meant()` says whether the keys are still meant for it then; if not, or if
// they cannot all be sent, `notSent(count, reason)` is told instead.
export async function handKeysTo(ahead, terminal, meant, notSent) {
  const turn = ahead.turn;
  await terminal.ready;
  if (ahead.turn !== turn || !ahead.holding) return;
  if (terminal.disposed || !meant()) {
    const count = ahead.drop();
    if (count) notSent(count, 'the focus moved before the terminal was ready');
    return;
  }
  const count = ahead.count;
  const { bytes, dropped, reason } = ahead.release(terminal.modes());
  terminal.focusTerminal();
  if (dropped) notSent(dropped, reason);
  else terminal.typedAhead(bytes, count);
}
