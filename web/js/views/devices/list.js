// A sidebar list of places (paired devices, external hosts), fetched anew every while: one
// fetch at a time; shown as its failure, a line when it is empty, or its entries, and redrawn
// only when what it shows changed, so that a refresh keeps the keyboard's place in it. The
// tiles' titles follow a redrawn list. Sessions in a list are named here, under their device or
// host, where the service keeps names for them.
//
// A list gives `load()` (fetches, sets `failed` or its data), `places()` (the devices or hosts
// read), `signature()` (what it shows), `entries()` (its elements), `empty` (the line for no
// entries) and `needs` (what adds one).
import { needsLine } from '../../shell/needs.js';
import { canLabel, checkLabel } from '../../session-names.js';
import { editName } from '../../tile-view.js';
import { known, sessionKey, placeSessionTitle } from './known.js';

export class PlaceList {
  constructor(body, shell) {
    this.body = body;
    this.shell = shell;
    this.h = shell.h;
    this.failed = null;
    this.shown = '';
  }

  // Read now, then every while as long as the list is seen: not while its section is closed or
  // the page hidden, and at once when it is shown again.
  start(everyMs) {
    this.refresh();
    setInterval(() => {
      if (this.seen()) this.refresh();
    }, everyMs);
    document.addEventListener('visibilitychange', () => {
      if (this.seen()) this.refresh();
    });
  }

  // Read again only where it shows something: the devices and hosts are those of the service's
  // start, so a list read empty stays empty.
  seen() {
    return document.visibilityState === 'visible' && !this.body.hidden && !(this.read && this.places().length === 0);
  }

  async refresh() {
    if (this.refreshing) return;
    this.refreshing = true;
    try {
      await this.load();
      if (!this.failed) this.read = true;
      this.render();
    } finally {
      this.refreshing = false;
    }
  }

  render() {
    if (this.renaming) return; // keep the field that is being edited
    const signature = JSON.stringify([this.failed, this.signature()]);
    if (signature === this.shown) return;
    this.shown = signature;
    const { h } = this;
    if (this.failed) {
      this.body.replaceChildren(h('div', { class: 'remote-note error' }, this.failed));
      return;
    }
    const entries = this.entries();
    if (entries.length === 0) {
      this.body.replaceChildren(h('div', { class: 'remote-note' }, this.empty), needsLine(h, this.needs));
      return;
    }
    this.body.replaceChildren(h('ul', { class: 'remote-list' }, ...entries));
    this.shell.renderTiles();
  }

  // The button that names a session of `device`, or nothing where no name can be kept for it.
  renameButton(device, session, title) {
    if (!canLabel(device, session)) return '';
    return this.h('button', { type: 'button', class: 'remote-rename', 'data-act': 'rename', title: 'Rename',
                              'aria-label': `Rename ${title}`,
                              onclick: (event) => this.startRename(event.currentTarget, device, session) }, '✎');
  }

  // The session's name becomes a field: Enter keeps the name for the session under its device,
  // Escape or leaving the field keeps the old one.
  startRename(button, device, session) {
    const line = button.closest('li')?.querySelector('.remote-session');
    if (!line) return;
    this.renaming = sessionKey(device, session);
    const field = this.h('input', { type: 'text', class: 'remote-name', value: placeSessionTitle(device, session),
                                    'aria-label': 'Session name', maxlength: '160' });
    line.replaceWith(field);
    editName(field, (name) => this.saveName(device, session, name), () => {
      this.renaming = null;
      this.shown = '';
      this.render();
      this.shell.renderTiles();
    });
  }

  async saveName(device, session, name) {
    const checked = checkLabel(name);
    if (checked.error) {
      this.shell.status(checked.error, true);
      return false;
    }
    const result = await this.shell.api.saveLabel(session, checked.name, device);
    if (!result.ok) {
      this.shell.status(`Name not saved: ${result.message}`, true);
      return false;
    }
    known.labels.set(sessionKey(device, session), checked.name);
    this.shell.status(`Named ${checked.name}`);
    return true;
  }
}
