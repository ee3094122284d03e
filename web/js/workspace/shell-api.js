// What the view modules and sidebar sections may use of the workspace.
import * as layout from '../layout.js';
import { h } from '../tile-view.js';

export class ShellApi {
  shell() {
    if (this.shellApi) return this.shellApi;
    this.shellApi = {
      api: this.api,
      h,
      view: this.view,
      kind: this.kind,
      label: this.label,
      uiState: this.uiState,
      saveUiState: () => this.saveUiState(),
      status: (text, error = false) => this.status(text, error),
      sessions: () => this.sessions,
      onSessions: (listener) => this.listeners.sessions.push(listener),
      onFocus: (listener) => this.listeners.focus.push(listener),
      // The views read what runs on this machine: a session of another device is none of theirs.
      focusedSession: () => this.focusedLocalSession(),
      // `device`: a paired device's or an external host's id, 'local' for this machine.
      openSession: (session, device) => this.open(session, device),
      // Draws the tiles' heads again (their buttons come from shell/tile-actions.js).
      renderTiles: () => this.renderTitles(),
      openView: (type, scope, params) => this.openView(type, scope, params),
      refreshSessions: () => this.refreshSessions(),
      // Stops a session of this machine or a paired device, once the person confirms; listeners
      // hear of each stop of another device's session that was asked for.
      stopSession: (session, device = 'local') => this.stopSession(session, device),
      onStopped: (listener) => this.listeners.stopped.push(listener),
      // The terminal that shows the session in this page, or null.
      terminalOf: (session) => {
        const found = layout.findSession(this.layout, session);
        return (found && this.terminals.get(found.tile.id)) || null;
      },
    };
    return this.shellApi;
  }
}
