// The keyboard of the workspace: keys typed ahead wait for the focused tile's terminal, keys
// typed where no session is are shown as not sent.
import * as layout from '../layout.js';
import { handKeysTo, notSentText } from '../keys-ahead.js';
import { keyBytes, describeKey } from '../key-bytes.js';
import { isLeaveKey } from '../leave-key.js';

const MOVED_ELSEWHERE = 'you moved elsewhere before the terminal was ready';
const NO_SESSION = 'no session is open to type into';

const $ = (id) => document.getElementById(id);

export class Keyboard {
  // The focused tile's terminal takes the keyboard once it can; keys typed until then wait for
  // it, and go before any key typed into it.
  giveKeyboard() {
    this.ahead.resume();
    this.placeKeysAhead();
  }

  // While a session is being made, what was typed is for its terminal: the keys wait for it
  // (or are shown as not sent when it is not made), whatever else asks for them meanwhile.
  placeKeysAhead() {
    if (!this.ahead.holding || this.makingSessions) return;
    const tile = layout.focusedTile(this.layout);
    const terminal = tile && this.terminals.get(tile.id);
    if (!terminal) {
      this.dropKeysAhead(NO_SESSION);
      return;
    }
    this.keysFor = tile.id;
    handKeysTo(this.ahead, terminal,
               () => layout.focusedTile(this.layout)?.id === tile.id && !$('workspace').hidden,
               (count, reason) => terminal.note(notSentText(count, reason)));
  }

  dropKeysAhead(reason) {
    const count = this.ahead.drop();
    if (count) this.statusWithoutSession(notSentText(count, reason), reason);
  }

  // A text that holds while the focused tile has no session goes once it has one.
  statusWithoutSession(text, reason) {
    this.status(text, true);
    this.noSessionStatus = reason === NO_SESSION ? text : null;
  }

  // A click anywhere but in the tile that is to take the keys typed ahead: they are not meant
  // for where the person goes now.
  pointedAt(event) {
    if (!this.ahead.holding) return;
    const target = this.keysFor && event.target?.closest?.(`[data-tile="${this.keysFor}"]`);
    if (!target) this.dropKeysAhead(MOVED_ELSEWHERE);
  }

  // Keys typed while the focused tile has no session (a tile just split off, an empty tab) go
  // to no terminal: they are shown as not sent, counted while that tile keeps the focus. Tab
  // still moves between the tile's choices, and fields and buttons keep their keys.
  typedWithoutSession(event) {
    if (this.ahead.holding || event.isComposing || event.defaultPrevented || event.key === 'Tab') return;
    if (event.target?.closest?.('input, textarea, select, button, a, [contenteditable]')) return;
    const tile = layout.focusedTile(this.layout);
    if (!tile || tile.session || $('workspace').hidden || !keyBytes(describeKey(event))) return;
    event.preventDefault();
    const count = this.unsent?.tile === tile.id ? this.unsent.count + 1 : 1;
    this.unsent = { tile: tile.id, count };
    this.statusWithoutSession(notSentText(count, NO_SESSION), NO_SESSION);
  }

  // The key that leaves a terminal: from the tiles to the tab bar, from there to the sidebar,
  // and from anywhere else back to the focused tile's terminal.
  moveFocusByKey(event) {
    if (!isLeaveKey(event) || event.isComposing || $('workspace').hidden) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const at = document.activeElement;
    if (!at || at === document.body || $('workspace').contains(at)) {
      $('tabs').querySelector('[role="tab"][aria-selected="true"]')?.focus();
    } else if ($('tabbar').contains(at)) {
      const list = $('session-list');
      (list.querySelector('.session.current') || list.querySelector('.session') || $('new-session')).focus();
    } else {
      this.focusTileKeyboard();
    }
  }

  // The focused tile takes the keyboard: its terminal, or the first control of its view or chooser.
  focusTileKeyboard() {
    const tile = layout.focusedTile(this.layout);
    const terminal = tile && this.terminals.get(tile.id);
    if (terminal) {
      terminal.focusTerminal();
      return;
    }
    const body = tile && $('workspace').querySelector(`[data-tile="${tile.id}"] .tile-body`);
    body?.querySelector('button, input, select, textarea, a[href], [tabindex="0"]')?.focus();
  }
}
