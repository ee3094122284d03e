// Which tile has the focus: marked on the page and on the terminals, remembered in the
// interface state, told to the listeners.
import * as layout from '../layout.js';
import { isIdentifier } from '../ui-state.js';

const $ = (id) => document.getElementById(id);

export class TileFocus {
  focusTile(tileId) {
    const before = this.layout.focused;
    layout.focus(this.layout, tileId);
    if (before !== tileId) this.keepLocal();
    this.applyFocus();
    this.report.changed();
    const tile = layout.findTile(this.layout, tileId)?.tile;
    const session = tile?.session;
    const device = tile && layout.deviceOf(tile);
    if (session && isIdentifier(session, 64) &&
        (session !== this.uiState.last_session || device !== this.uiState.last_device)) {
      this.uiState.last_session = session;
      this.uiState.last_device = device;
      this.saveUiState();
    }
    // The listeners hear of the focused session, also when a session comes into the focused tile.
    if (before !== tileId || (session || null) !== this.focusHeard) {
      this.focusHeard = session || null;
      this.renderSessions();
      for (const listener of this.listeners.focus) listener(this.focusedLocalSession());
    }
  }

  applyFocus() {
    if (this.noSessionStatus && layout.focusedTile(this.layout)?.session) {
      if ($('status-text').textContent === this.noSessionStatus) this.status('');
      this.noSessionStatus = null;
    }
    for (const element of $('workspace').querySelectorAll('.tile')) {
      element.classList.toggle('focused', element.dataset.tile === this.layout.focused);
    }
    for (const [id, terminal] of this.terminals) terminal.setActive(id === this.layout.focused);
  }

  focusedSession() {
    return layout.focusedTile(this.layout)?.session || null;
  }

  focusedLocalSession() {
    const tile = layout.focusedTile(this.layout);
    return tile?.session && layout.deviceOf(tile) === 'local' ? tile.session : null;
  }
}
