// The session list of the sidebar: listing, creating, stopping and renaming sessions, and
// opening one in a tile.
import * as layout from '../layout.js';
import { sessionTitle, checkLabel, usageText } from '../session-names.js';
import { stopRemote } from '../views/devices/tiles.js';
import { placeSessionTitle, placeName } from '../views/devices/known.js';
import { h, editName } from '../tile-view.js';

const $ = (id) => document.getElementById(id);

export class SessionList {
  // One list in flight per page: a list asked for meanwhile follows it, once, and its callers
  // wait for that one (a session just made is in it).
  refreshSessions() {
    if (this.sessionsListing) {
      this.sessionsAgain ??= this.sessionsListing.then(() => {
        this.sessionsAgain = null;
        return this.refreshSessions();
      });
      return this.sessionsAgain;
    }
    this.sessionsListing = this.listSessions().finally(() => {
      this.sessionsListing = null;
    });
    return this.sessionsListing;
  }

  // The list read again every while: while the page is seen, and not while one is on its way.
  pollSessions() {
    if (document.visibilityState === 'visible' && !this.sessionsListing) this.refreshSessions();
  }

  async listSessions() {
    const result = await this.api.sessions();
    if (!result.ok) {
      this.status(`Sessions not listed: ${result.message}`, true);
      this.listingFailed = true;
      return;
    }
    this.sessions = new Map(result.value.sessions.map((entry) => [entry.session, entry]));
    this.canCreate = result.value.can_create !== false;
    $('new-session').disabled = !this.canCreate;
    // Why it cannot, said beside it rather than only in a tooltip.
    $('new-session-why').textContent = this.canCreate ? '' : 'Shared view cannot create sessions';
    $('new-session-why').hidden = this.canCreate;
    this.renderSessions();
    this.renderTitles();
    this.report.changed(); // a session's name in the snapshot
    for (const listener of this.listeners.sessions) listener(this.sessions);
    // A listing that works again clears only its own earlier failure; other errors (a session
    // that could not be created) stay until the next action replaces them.
    if (this.listingFailed && this.statusIsError) this.status('');
    this.listingFailed = false;
  }

  async createSession() {
    // Keys typed while the session is made are for its terminal.
    this.ahead.resume();
    this.keysFor = null;
    $('new-session').disabled = true;
    this.makingSessions += 1;
    let result;
    try {
      result = await this.api.createSession();
      if (result.ok) await this.refreshSessions();
    } finally {
      this.makingSessions -= 1;
    }
    $('new-session').disabled = !this.canCreate;
    if (!result.ok) {
      this.dropKeysAhead('the session was not created');
      this.status(`Session not created: ${result.message}`, true);
      return;
    }
    this.open(result.value.session);
  }

  // Stops a session of this machine or of a paired device once the person confirms, and says
  // how it went: confirmed, or the service's refusal as it gave it.
  async stopSession(session, device = 'local') {
    const local = device === 'local';
    const title = local ? sessionTitle(this.sessions.get(session)) : placeSessionTitle(device, session);
    if (!confirm(`Stop "${title}"${local ? '' : ` on ${placeName(device)}`}? Its program ends.`)) return;
    this.status(`Stopping ${title}…`);
    // Its tiles stop following it first, so that nothing asks a keeper that is going away.
    for (const tile of layout.allTiles(this.layout)) {
      if (tile.session === session && layout.deviceOf(tile) === device) this.disposeTerminal(tile.id);
    }
    const stop = { type: 'stop' };
    const reply = local ? await this.api.operation(session, stop) : await stopRemote(this.api, device, session);
    if (reply.stopped) {
      this.change((workspace) => layout.forgetSession(workspace, session, device));
      this.status(`Stopped ${title}`);
      this.render();
    } else {
      this.status(`Stop: ${reply.failure || reply.message || 'not confirmed'}`, true);
      this.render();
    }
    if (local) await this.refreshSessions();
    else for (const listener of this.listeners.stopped) listener(device, session);
  }

  async rename(session, name) {
    const checked = checkLabel(name);
    if (checked.error) {
      this.status(checked.error, true);
      return false;
    }
    const result = await this.api.saveLabel(session, checked.name);
    if (!result.ok) {
      this.status(`Name not saved: ${result.message}`, true);
      return false;
    }
    await this.refreshSessions();
    return true;
  }

  open(session, device = 'local') {
    if (!this.storesRead) {
      this.opensBeforeStores.push(() => this.open(session, device));
      return;
    }
    const room = this.roomBeside();
    const tile = this.change((workspace) => layout.openSession(workspace, session, device, room));
    // The keyboard leaves the list for the tile: until its terminal is ready, keys are held for it.
    if ($('session-list').contains(document.activeElement)) document.activeElement.blur();
    this.render();
    this.focusTile(tile.id);
    this.giveKeyboard();
  }

  renderSessions() {
    const list = $('session-list');
    if (this.renaming) return; // keep the field that is being edited
    const shown = new Set(layout.allTiles(this.layout).map((tile) => tile.session));
    const current = layout.focusedTile(this.layout)?.session;
    // The keyboard keeps its place in the list as the list is drawn again (every few seconds).
    const at = list.contains(document.activeElement) ? document.activeElement : null;
    const kept = at && { session: at.closest('.session')?.dataset.session, act: at.dataset.act };
    list.replaceChildren(...[...this.sessions.values()].map((entry) => {
      const id = entry.session;
      const item = h('li', { class: `session${entry.exited ? ' exited' : ''}${shown.has(id) ? ' shown' : ''}` +
                               `${id === current ? ' current' : ''}`, 'data-session': id });
      const meta = [entry.exited ? 'exited' : entry.pid ? `pid ${entry.pid}` : 'running', usageText(entry.usage)]
        .filter(Boolean).join(' · ');
      item.append(h('span', { class: 'dot' }),
        h('div', { class: 'text' }, h('div', { class: 'name' }, sessionTitle(entry)),
          h('div', { class: 'sub' }, `${id.slice(0, 8)} · ${meta}`)),
        h('div', { class: 'acts' },
          h('button', { type: 'button', title: 'Rename', 'data-act': 'rename',
                        onclick: (event) => { event.stopPropagation(); this.startRename(item, entry); } }, '✎'),
          h('button', { type: 'button', title: 'Stop session', 'data-act': 'stop',
                        onclick: (event) => { event.stopPropagation(); this.stopSession(id); } }, '■')));
      item.addEventListener('click', () => this.open(id));
      item.tabIndex = 0;
      item.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && event.target === item) this.open(id);
      });
      return item;
    }));
    $('session-count').textContent = String(this.sessions.size);
    const again = kept?.session && list.querySelector(`.session[data-session="${CSS.escape(kept.session)}"]`);
    if (again) (kept.act ? again.querySelector(`[data-act="${CSS.escape(kept.act)}"]`) || again : again).focus();
  }

  startRename(item, entry) {
    this.renaming = entry.session;
    const field = h('input', { type: 'text', value: entry.name || '', 'aria-label': 'Session name',
                               maxlength: '160' });
    const nameLine = item.querySelector('.name');
    nameLine.replaceChildren(field);
    item.classList.add('renaming');
    field.addEventListener('click', (event) => event.stopPropagation());
    editName(field, (name) => this.rename(entry.session, name), () => {
      this.renaming = null;
      this.renderSessions();
    });
  }
}
