// What the person sees, described for programs outside the service, and the view actions
// that they ask for.
import * as layout from '../layout.js';
import { sessionTitle } from '../session-names.js';
import { viewTitle } from '../shell/views.js';

export class OutsideView {
  describeView() {
    const focused = layout.focusedTile(this.layout);
    const active = layout.activeTab(this.layout);
    const describeTile = (tile) => ({
      id: tile.id,
      session: tile.session,
      device: tile.session ? tile.device || 'local' : null,
      view: tile.view ? tile.view.type : null,
      title: tile.session ? sessionTitle(this.sessions.get(tile.session) || { session: tile.session })
        : tile.view ? viewTitle(tile.view) : null,
      focused: tile.id === focused?.id,
    });
    return {
      view: this.view,
      kind: this.kind,
      visible: document.visibilityState === 'visible',
      tabs: this.layout.tabs.map((tab, index) => ({ id: tab.id, position: index + 1, active: tab.id === active.id,
                                                    tiles: layout.tiles(tab.root).map(describeTile) })),
      focused: focused ? describeTile(focused) : null,
      popped_out: this.layout.popped.map((entry) => ({ session: entry.session, device: 'local' })),
    };
  }

  // A view action from outside: show a session, or switch to a tab.
  async carryOut(action) {
    if (action.kind === 'tab') {
      const tab = this.layout.tabs[action.index];
      if (!tab) {
        this.status(`View action: there is no tab ${action.index + 1}`, true);
        return;
      }
      layout.selectTab(this.layout, tab.id);
      this.render();
      this.giveKeyboard();
      return;
    }
    if (action.device !== 'local') {
      this.open(action.session, action.device);
      return;
    }
    // A session made since the list was last read is looked for anew.
    if (!this.sessions.has(action.session)) await this.refreshSessions();
    if (!this.sessions.has(action.session)) {
      this.status(`View action: no session ${action.session.slice(0, 8)} on this machine`, true);
      return;
    }
    this.open(action.session);
  }
}
