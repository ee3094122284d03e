// Tiles in windows of their own: opening them, handing a pop-out page its tile, and taking
// back the tiles whose window is gone.
import { postToApp, randomBytes } from '../api.js';
import * as layout from '../layout.js';
import { sessionTitle } from '../session-names.js';

const POPOUT_SILENCE_MS = 4000;

export class Popouts {
  popOut(tileId) {
    const found = layout.findTile(this.layout, tileId);
    if (!found || !found.tile.session) return;
    const name = `qel-tile-${found.tile.session}-${bytesHex(randomBytes(4))}`;
    const opened = window.open('/tiles-popout.html', '', 'popup,width=760,height=600');
    if (!opened) {
      this.status('The pop-out window was blocked', true);
      return;
    }
    this.disposeTerminal(tileId);
    this.change((workspace) => layout.popOut(workspace, tileId, name));
    this.popouts.set(name, { window: opened, seen: Date.now(), claimed: false });
    this.render();
  }

  // A pop-out page asks for its tile: it gets the one opened for its window.
  claim(from, previous) {
    const name = this.nameFor(from, previous);
    if (name === null) return null;
    if (name === previous) this.popouts.set(previous, { window: from, seen: Date.now(), claimed: false });
    return this.grant(name, this.popouts.get(name));
  }

  // The name of the tile that a pop-out page will claim (its own after a reload), if any.
  nameFor(from, previous) {
    if (previous && this.layout.popped.some((entry) => entry.name === previous)) return previous;
    for (const [name, popout] of this.popouts) {
      if (!popout.claimed && popout.window === from) return name;
    }
    for (const [name, popout] of this.popouts) {
      if (!popout.claimed) return name;
    }
    return null;
  }

  grant(name, popout) {
    popout.claimed = true;
    popout.seen = Date.now();
    const entry = this.layout.popped.find((candidate) => candidate.name === name);
    if (!entry) return null;
    return { name, session: entry.session, capability: this.api.grantTo(), view: this.view, kind: this.kind,
             label: this.label, title: sessionTitle(this.sessions.get(entry.session) || entry) };
  }

  alive(name) {
    const popout = this.popouts.get(name);
    if (popout) popout.seen = Date.now();
    else if (this.layout.popped.some((entry) => entry.name === name)) {
      this.popouts.set(name, { window: null, seen: Date.now(), claimed: true });
    }
  }

  // The tile comes back into the workspace; in the application its window is then closed.
  dock(name) {
    this.popouts.delete(name);
    const entry = this.layout.popped.find((candidate) => candidate.name === name);
    // Applied again to a newer layout, the tile comes back even where this page's list no
    // longer holds it.
    const tile = entry && this.change((workspace) => {
      if (workspace.popped.some((candidate) => candidate.name === name)) return layout.dock(workspace, name);
      return layout.showPopped(workspace, entry);
    });
    if (tile) {
      this.render();
      this.focusTile(tile.id);
      this.giveKeyboard();
    }
    postToApp({ action: 'close-popout', id: name });
  }

  // Tiles whose window is gone come back: a window that closed, or that has not been heard of
  // for a while (after a reload of this page, its tiles tell us that they live).
  watchPopouts() {
    const now = Date.now();
    for (const entry of [...this.layout.popped]) {
      const popout = this.popouts.get(entry.name);
      const closed = popout?.window ? popout.window.closed : false;
      const last = popout ? popout.seen : this.started;
      if (closed || now - last > POPOUT_SILENCE_MS) this.dock(entry.name);
    }
  }

  recoverPopouts() {
    for (const entry of [...this.layout.popped]) this.dock(entry.name);
  }
}

function bytesHex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
