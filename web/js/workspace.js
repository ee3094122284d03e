// The workspace page: the session list, tabs of split tiles with live terminals, pop-out tiles,
// interface state, and the entry points that the desktop application calls.
import { Api, takeCapability, appHandler, postToApp, randomBytes } from './api.js';
import { TerminalTile } from './terminal-tile.js';
import * as layout from './layout.js';
import * as stored from './layout-document.js';
import { WorkspaceStores, ownerRequired, OWNER_REQUIRED } from './data/workspace-stores.js';
import { readUiState, viewIdentity, isIdentifier } from './ui-state.js';
import { sessionTitle, checkLabel, usageText } from './session-names.js';
import { bytesToBase64 } from './bytes.js';
import { installContract, holdContractCalls } from './contract.js';
import { renderTileHead, renderNotices, h } from './tile-view.js';
import { catchKeysAhead, handKeysTo, notSentText } from './keys-ahead.js';
import { keyBytes, describeKey } from './key-bytes.js';
import { askForPasteOnKey } from './paste-key.js';
import { viewKind, viewTitle, sameView } from './shell/views.js';
import { buildSections } from './shell/sidebar.js';
import { tileActions } from './shell/tile-actions.js';
import { ViewReport } from './shell/view-report.js';
import './views/index.js';
import { remoteTerminal, remoteTitle, markRemoteTile, reopenRemote, remoteUpload, remoteForward }
  from './views/devices/tiles.js';

// The application's commands from the page's first script on (New Tab chosen as the window
// opens) wait for the entry points that take them; keys wait for the terminal that is to take them.
const contractCalls = holdContractCalls();
const keysAhead = catchKeysAhead();
askForPasteOnKey();

// What only this page keeps: its tiles in windows of their own (and, in the shared view, which
// has no layout store, its tiles).
const LAYOUT_KEY = 'qel.workspace.layout';
// The shared view's record of the set-aside files it has shown.
const NOTICED_KEY = 'qel.workspace.noticed';
const VIEW_KEY = 'qel.workspace.view';
const REFRESH_MS = 3000;
// Tries of one change against windows that keep changing the layout meanwhile.
const LAYOUT_TRIES = 8;
const POPOUT_SILENCE_MS = 4000;
const UPLOAD_LIMIT = 8388608;
const MOVED_ELSEWHERE = 'you moved elsewhere before the terminal was ready';
const NO_SESSION = 'no session is open to type into';

const $ = (id) => document.getElementById(id);

class Workspace {
  constructor(api, identity, ahead) {
    this.api = api;
    this.ahead = ahead;
    this.keysFor = null; // the tile whose terminal is to take the keys typed ahead
    ahead.arrived = () => this.placeKeysAhead();
    this.view = identity.view;
    this.kind = identity.kind;
    this.label = identity.kind === 'app' ? 'QEL Terminal app' : 'Web workspace';
    this.uiState = identity.uiState;
    this.sessions = new Map();
    this.canCreate = true;
    this.terminals = new Map(); // tile id -> TerminalTile
    this.views = new Map(); // tile id -> {view, host, handle}: the tiles that show a view
    this.listeners = { sessions: [], focus: [] };
    this.popouts = new Map(); // tile name -> {window, seen}
    this.layout = layout.emptyWorkspace();
    this.stores = new WorkspaceStores(api);
    this.document = null; // the layout store's document as last heard; null without the store
    this.unsaved = []; // changes of the layout not yet stored: {change, ids, before}
    this.tabChanges = []; // changes of the tabs store not yet sent
    this.noticed = []; // set-aside files already shown
    this.changeCount = 0; // changes made in this page, which a reply asked for before them predates
    this.renaming = null;
    // Sessions asked to be shown before the stores were read, shown once they are: the stores'
    // tiles replace the page's first ones, and a tile opened on those would go with them.
    this.opensBeforeStores = [];
    this.storesRead = false;
    // Changes of tabs and tiles made before the stores' layout replaced the page's first one (a
    // new tab from the menu as the window opens): made again on the stores' layout.
    this.changesBeforeStores = [];
    this.layoutLoaded = false;
    this.started = Date.now();
    this.report = new ViewReport(api, { describe: () => this.describeView(), act: (action) => this.carryOut(action),
                                        status: (text, error) => this.status(text, error) });
  }

  async start() {
    $('app').hidden = false;
    $('new-session').addEventListener('click', () => this.createSession());
    $('new-tab').addEventListener('click', () => this.newTab());
    $('view-line').textContent = `Viewing as ${this.view.slice(0, 16)}…`;
    $('view-line').title = `${this.kind} view ${this.view}`;
    $('file-picker').addEventListener('change', (event) => this.uploadPicked(event.target));
    await this.refreshSessions();
    const early = await this.loadStores();
    buildSections($('sidebar-sections'), this.shell(), h);
    if (layout.allTiles(this.layout).every((tile) => layout.isEmpty(tile)) &&
        this.uiState.last_session && this.sessions.has(this.uiState.last_session) &&
        [null, 'local'].includes(this.uiState.last_device)) {
      this.change((workspace) => layout.openSession(workspace, this.uiState.last_session));
    }
    // The person's changes as the window opened come after what it shows at its start.
    for (const apply of early) this.change(apply);
    this.render();
    this.storesRead = true;
    for (const open of this.opensBeforeStores.splice(0)) open();
    reopenRemote(this.shell(), this.uiState);
    this.placeKeysAhead();
    this.report.start();
    window.addEventListener('pointerdown', (event) => this.pointedAt(event), true);
    window.addEventListener('keydown', (event) => this.typedWithoutSession(event), true);
    setInterval(() => this.refreshSessions(), REFRESH_MS);
    setInterval(() => this.followStores(), REFRESH_MS);
    setInterval(() => this.watchPopouts(), 1000);
    window.addEventListener('resize', () => this.fitAll());
    // Back in this window (restored, or shown again): the terminals take back what another view
    // took meanwhile, as far as the lease allows.
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') this.comeBack();
    });
  }

  comeBack() {
    for (const terminal of this.terminals.values()) terminal.comeBack();
  }

  // --- keys typed ahead ---

  // The focused tile's terminal takes the keyboard once it can; keys typed until then wait for
  // it, and go before any key typed into it.
  giveKeyboard() {
    this.ahead.resume();
    this.placeKeysAhead();
  }

  placeKeysAhead() {
    if (!this.ahead.holding) return;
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

  // --- sessions ---

  async refreshSessions() {
    const result = await this.api.sessions();
    if (!result.ok) {
      this.status(`Sessions not listed: ${result.message}`, true);
      this.listingFailed = true;
      return;
    }
    this.sessions = new Map(result.value.sessions.map((entry) => [entry.session, entry]));
    this.canCreate = result.value.can_create !== false;
    $('new-session').disabled = !this.canCreate;
    $('new-session').title = this.canCreate ? '' : 'Shared view cannot create sessions';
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
    const result = await this.api.createSession();
    $('new-session').disabled = !this.canCreate;
    if (!result.ok) {
      this.dropKeysAhead('the session was not created');
      this.status(`Session not created: ${result.message}`, true);
      return;
    }
    await this.refreshSessions();
    this.open(result.value.session);
  }

  async stopSession(session) {
    const entry = this.sessions.get(session);
    if (!confirm(`Stop "${sessionTitle(entry)}"? Its program ends.`)) return;
    this.status(`Stopping ${sessionTitle(entry)}…`);
    // Its tiles stop following it first, so that nothing asks a keeper that is going away.
    for (const tile of layout.allTiles(this.layout)) {
      if (tile.session === session) this.disposeTerminal(tile.id);
    }
    const reply = await this.api.operation(session, { type: 'stop' });
    if (reply.stopped) {
      this.change((workspace) => layout.forgetSession(workspace, session));
      this.status(`Stopped ${sessionTitle(entry)}`);
      this.render();
    } else {
      this.status(`Stop: ${reply.failure || reply.message || 'not confirmed'}`, true);
      this.render();
    }
    await this.refreshSessions();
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
    const tile = this.change((workspace) => layout.openSession(workspace, session, device));
    this.render();
    this.focusTile(tile.id);
    this.giveKeyboard();
  }

  renderSessions() {
    const list = $('session-list');
    if (this.renaming) return; // keep the field that is being edited
    const shown = new Set(layout.allTiles(this.layout).map((tile) => tile.session));
    const current = layout.focusedTile(this.layout)?.session;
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
      return item;
    }));
    $('session-count').textContent = String(this.sessions.size);
  }

  startRename(item, entry) {
    this.renaming = entry.session;
    const field = h('input', { type: 'text', value: entry.name || '', 'aria-label': 'Session name',
                               maxlength: '160' });
    const nameLine = item.querySelector('.name');
    nameLine.replaceChildren(field);
    item.classList.add('renaming');
    field.addEventListener('click', (event) => event.stopPropagation());
    const finish = async (save) => {
      if (this.renaming !== entry.session) return;
      if (save && !(await this.rename(entry.session, field.value))) {
        field.focus();
        return;
      }
      this.renaming = null;
      this.renderSessions();
    };
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') finish(true);
      if (event.key === 'Escape') finish(false);
    });
    field.addEventListener('blur', () => finish(false));
    field.focus();
    field.select();
  }

  // --- tabs and tiles ---

  newTab() {
    this.change((workspace) => layout.addTab(workspace));
    this.render();
  }

  render() {
    this.keepLocal();
    this.renderTabs();
    const root = $('workspace');
    const keep = new Set(layout.allTiles(this.layout).map((tile) => tile.id));
    for (const id of [...this.terminals.keys()]) if (!keep.has(id)) this.disposeTerminal(id);
    for (const [id, shown] of [...this.views]) {
      const tile = layout.findTile(this.layout, id)?.tile;
      if (!keep.has(id) || !tile?.view || !sameView(tile.view, shown.view)) this.disposeView(id);
    }
    const active = layout.activeTab(this.layout);
    const shown = new Set(layout.tiles(active.root).map((tile) => tile.id));
    for (const [id, terminal] of this.terminals) if (!shown.has(id)) terminal.leavePage();
    const container = h('div', { class: 'tab-root', 'data-tab': active.id });
    container.append(this.renderNode(active.root));
    root.replaceChildren(container);
    for (const tile of layout.allTiles(this.layout)) {
      if (tile.session && !this.terminals.has(tile.id)) this.makeTerminal(tile);
    }
    for (const [id, terminal] of this.terminals) {
      const body = root.querySelector(`[data-tile="${id}"] .tile-body`);
      if (body && terminal.started) terminal.mount(body);
      else if (body) terminal.start(body);
      else terminal.element.remove();
    }
    for (const tile of layout.allTiles(this.layout)) {
      if (tile.view) this.placeView(tile, root.querySelector(`[data-tile="${tile.id}"] .tile-body`));
    }
    this.renderTitles();
    this.renderSessions();
    this.applyFocus();
    this.report.changed();
  }

  renderTabs() {
    $('tabs').replaceChildren(...this.layout.tabs.map((tab, index) => {
      const tiles = layout.tiles(tab.root).filter((tile) => !layout.isEmpty(tile));
      const first = tiles[0] && (tiles[0].view ? { name: viewTitle(tiles[0].view) }
        : tiles[0].device ? { name: remoteTitle(tiles[0]) } : this.sessions.get(tiles[0].session));
      const name = first ? (first.name && !first.session ? first.name : sessionTitle(first)) : `Tab ${index + 1}`;
      const label = tiles.length > 1 ? `${name} +${tiles.length - 1}` : name;
      const node = h('div', { class: `tab${tab.id === this.layout.active ? ' active' : ''}`, 'data-tab': tab.id },
        h('span', {}, label),
        h('button', { class: 'close', type: 'button', title: 'Close tab',
                      onclick: (event) => { event.stopPropagation(); this.closeTab(tab.id); } }, '×'));
      node.addEventListener('click', () => {
        layout.selectTab(this.layout, tab.id);
        this.render();
        this.giveKeyboard();
      });
      return node;
    }));
  }

  closeTab(tabId) {
    this.change((workspace) => layout.closeTab(workspace, tabId));
    this.render();
  }

  renderNode(node) {
    if (node.kind === 'split') {
      const split = h('div', { class: `split ${node.direction}` });
      const [first, second] = node.children.map((child) => h('div', { class: 'pane' }, this.renderNode(child)));
      first.style.flex = `${node.ratio} 1 0`;
      second.style.flex = `${1 - node.ratio} 1 0`;
      const divider = h('div', { class: 'divider' });
      divider.addEventListener('pointerdown', (event) => this.dragDivider(event, split, node, first, second));
      split.append(first, divider, second);
      return split;
    }
    const tile = h('div', { class: 'tile', 'data-tile': node.id });
    tile.append(h('div', { class: 'tile-head' }), h('div', { class: 'tile-notices' }),
                h('div', { class: 'tile-body' }));
    tile.addEventListener('pointerdown', () => this.focusTile(node.id), true);
    this.acceptDrops(tile, node);
    return tile;
  }

  renderChooser(node) {
    const choices = h('div', { class: 'choices' });
    for (const entry of this.sessions.values()) {
      if (layout.findSession(this.layout, entry.session)) continue;
      const pick = () => {
        this.change((workspace) => {
          const tile = layout.findTile(workspace, node.id)?.tile;
          if (tile && layout.isEmpty(tile)) tile.session = entry.session;
        });
        this.render();
        this.focusTile(node.id);
        this.giveKeyboard();
      };
      choices.append(h('button', { type: 'button', onclick: pick },
        sessionTitle(entry)));
    }
    const create = h('button', { class: 'primary', type: 'button', onclick: () => this.createSession() }, 'New session');
    create.disabled = !this.canCreate;
    return h('div', { class: 'empty-tile' }, h('div', {}, 'No session in this tile'), choices, create);
  }

  dragDivider(event, split, node, first, second) {
    event.preventDefault();
    const rect = split.getBoundingClientRect();
    const move = (moveEvent) => {
      const ratio = node.direction === 'row'
        ? (moveEvent.clientX - rect.left) / rect.width : (moveEvent.clientY - rect.top) / rect.height;
      layout.setRatio(this.layout, node, ratio);
      first.style.flex = `${node.ratio} 1 0`;
      second.style.flex = `${1 - node.ratio} 1 0`;
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      const [first, second] = node.children.map((child) => layout.tiles(child)[0].id);
      const ratio = node.ratio;
      this.change((workspace) => {
        const split = layout.splitBetween(workspace, first, second);
        if (split) layout.setRatio(workspace, split, ratio);
      });
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  makeTerminal(tile) {
    const options = { api: this.api, session: tile.session, view: this.view, kind: this.kind,
                      label: this.label, onChange: () => this.renderTile(tile.id) };
    const terminal = remoteTerminal(tile, options) || new TerminalTile(options);
    terminal.onFocus = () => this.focusTile(tile.id);
    this.terminals.set(tile.id, terminal);
  }

  disposeTerminal(tileId) {
    this.terminals.get(tileId)?.dispose();
    this.terminals.delete(tileId);
  }

  // --- view tiles ---

  openView(type, scope = { kind: 'global' }, params = {}) {
    const tile = this.change((workspace) => layout.openView(workspace, { type, scope, params }, sameView));
    this.render();
    this.focusTile(tile.id);
  }

  // A view keeps one host element for its life; each render moves it into the tile's new body.
  placeView(tile, body) {
    let shown = this.views.get(tile.id);
    if (!shown) {
      const host = h('div', { class: 'view-host', 'data-view': tile.view.type });
      const kind = viewKind(tile.view.type);
      shown = { view: tile.view, host, handle: null };
      this.views.set(tile.id, shown);
      if (kind) {
        shown.handle = kind.mount(host, { scope: tile.view.scope, params: tile.view.params || {}, shell: this.shell() });
      } else {
        host.append(h('div', { class: 'empty-tile' }, `This view (${tile.view.type}) is not available here`));
      }
    }
    if (body && shown.host.parentElement !== body) body.replaceChildren(shown.host);
    shown.handle?.fit?.();
  }

  disposeView(tileId) {
    this.views.get(tileId)?.handle?.dispose?.();
    this.views.delete(tileId);
  }

  // What the view modules and sidebar sections may use of the workspace.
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
      // The terminal that shows the session in this page, or null.
      terminalOf: (session) => {
        const found = layout.findSession(this.layout, session);
        return (found && this.terminals.get(found.tile.id)) || null;
      },
    };
    return this.shellApi;
  }

  renderTitles() {
    for (const tile of layout.allTiles(this.layout)) this.renderTile(tile.id);
  }

  renderTile(tileId) {
    const element = $('workspace').querySelector(`[data-tile="${tileId}"]`);
    const found = layout.findTile(this.layout, tileId);
    if (!element || !found) return;
    const { tile } = found;
    const terminal = this.terminals.get(tileId);
    const entry = tile.session ? this.sessions.get(tile.session) : null;
    element.classList.toggle('exited', Boolean(terminal?.status.exited));
    const shownView = this.views.get(tileId);
    const viewName = tile.view && (shownView?.handle?.title?.() || viewTitle(tile.view));
    markRemoteTile(element, tile, terminal);
    renderTileHead(element.querySelector('.tile-head'), {
      title: tile.device ? remoteTitle(tile)
        : tile.session ? sessionTitle(entry || { session: tile.session }) : viewName || 'Empty tile',
      terminal,
      owner: `${tileId} ${tile.session ?? viewName ?? ''}`,
      actions: [
        ['split-row', 'Split right', '◫', () => this.split(tileId, 'row')],
        ['split-column', 'Split down', '⬓', () => this.split(tileId, 'column')],
        ...(tile.session && !tile.device?.startsWith('external-')
          ? [['upload', 'Upload files into the session', '⇪', () => this.pickFiles(tile.session, tile.device)]] : []),
        ...(tile.session && !tile.device ? [['popout', 'Pop out into a window', '↗', () => this.popOut(tileId)]] : []),
        ...tileActions({ tile, terminal, shell: this.shell() }),
        ['close', 'Close tile', '×', () => this.closeTile(tileId)],
      ],
    });
    renderNotices(element.querySelector('.tile-notices'), terminal);
    if (layout.isEmpty(tile)) element.querySelector('.tile-body').replaceChildren(this.renderChooser(tile));
  }

  split(tileId, direction) {
    this.change((workspace) => layout.splitTile(workspace, tileId, direction));
    this.render();
  }

  closeTile(tileId) {
    this.disposeTerminal(tileId);
    this.disposeView(tileId);
    this.change((workspace) => layout.closeTile(workspace, tileId));
    this.render();
  }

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

  fitAll() {
    for (const terminal of this.terminals.values()) terminal.fit();
    for (const shown of this.views.values()) shown.handle?.fit?.();
  }

  // One save of the interface state at a time, then the newest state if it changed meanwhile:
  // saves sent side by side can be stored in another order, an older state over a newer one.
  saveUiState() {
    this.uiStateChanged = true;
    if (!this.savingUiState) this.savingUiState = this.sendUiState();
    return this.savingUiState;
  }

  async sendUiState() {
    try {
      while (this.uiStateChanged) {
        this.uiStateChanged = false;
        const result = await this.api.saveUiState(this.uiState);
        if (!result.ok) this.status(`Interface state not saved: ${result.message}`, true);
      }
    } finally {
      this.savingUiState = null;
    }
  }

  // --- what the person sees, for programs outside the service ---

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

  // --- files ---

  pickFiles(session, device = 'local') {
    this.uploadTarget = { session, device };
    $('file-picker').value = '';
    $('file-picker').click();
  }

  uploadPicked(input) {
    for (const file of input.files) this.upload(this.uploadTarget.session, file, this.uploadTarget.device);
  }

  acceptDrops(element, node) {
    element.addEventListener('dragover', (event) => {
      if (!node.session || !event.dataTransfer?.types.includes('Files')) return;
      event.preventDefault();
      element.classList.add('dragging');
    });
    element.addEventListener('dragleave', () => element.classList.remove('dragging'));
    element.addEventListener('drop', (event) => {
      element.classList.remove('dragging');
      if (!node.session || !event.dataTransfer?.files.length) return;
      event.preventDefault();
      for (const file of event.dataTransfer.files) this.upload(node.session, file, layout.deviceOf(node));
    });
  }

  async upload(session, file, device = 'local') {
    const note = (text) => this.noteForSession(session, text, device);
    if (file.size > UPLOAD_LIMIT) {
      note(`${file.name}: File too large (8 MB max)`);
      return;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    const result = device === 'local' ? await this.api.upload(session, file.name, bytesToBase64(bytes))
      : await remoteUpload(this.api, device, session, file.name, bytesToBase64(bytes));
    note(result.ok ? `Uploaded ${file.name} (${result.value.bytes} bytes) to ${result.value.path}`
                   : `${file.name}: ${result.message}`);
  }

  // The session of the tile at a point of the page (CSS pixels from its top left), if any.
  sessionAt(point) {
    return this.tileAt(point)?.session || null;
  }

  tileAt(point) {
    const element = document.elementFromPoint(point.x, point.y);
    const tileId = element?.closest?.('#workspace [data-tile]')?.dataset.tile;
    return (tileId && layout.findTile(this.layout, tileId)?.tile) || null;
  }

  // Files dropped on the application window arrive as paths on this machine, with the point
  // where they were dropped: they go to the session of the tile there (the focused tile's when
  // no point comes with them).
  async forwardFiles(paths, point) {
    const tile = point ? this.tileAt(point) : layout.focusedTile(this.layout);
    const session = tile?.session;
    if (!session) {
      this.status('Open a session to drop files into it', true);
      return;
    }
    const device = layout.deviceOf(tile);
    for (const path of paths.slice(0, 32)) {
      if (typeof path !== 'string') continue;
      const name = path.split('/').pop();
      const result = device === 'local' ? await this.api.forward(path, session)
        : await remoteForward(this.api, path, device, session);
      this.noteForSession(session, result.ok ? `Sent ${name} to ${result.value.path}` : `${name}: ${result.message}`,
                          device);
    }
  }

  noteForSession(session, text, device = 'local') {
    const found = layout.findSession(this.layout, session, device);
    const terminal = found && this.terminals.get(found.tile.id);
    if (terminal) terminal.note(text);
    else this.status(text);
  }

  // --- pop-out tiles ---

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
      const shown = layout.openSession(workspace, entry.session);
      if (entry.device) shown.device = entry.device;
      return shown;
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

  // --- the stores of tabs and tiles ---

  // Tabs and tiles as the service keeps them: the layout store's document, with a tab for each
  // session of the tabs store that it does not show. The shared view has no layout store: its
  // tiles follow the tabs store, and this page keeps their arrangement for its reloads. Returns
  // the changes made before, to be made again on what was read.
  async loadStores() {
    const [tabs, document] = await Promise.all([this.stores.tabs(), this.stores.layout()]);
    const refs = tabs.ok ? tabs.value.tabs : null;
    if (!tabs.ok) this.status(`Tabs not read: ${tabs.message}`, true);
    const kept = readLocal();
    const early = this.changesBeforeStores.splice(0);
    this.layoutLoaded = true;
    let replaced = true;
    if (document.ok) {
      this.document = document.value;
      this.noticed = stored.noticedIn(document.value);
      this.layout = stored.workspaceFromDocument(document.value, { popped: kept.popped });
    } else if (ownerRequired(document)) {
      this.shared = true;
      this.layout = kept;
      if (refs) stored.dropUnlisted(this.layout, refs);
      this.status(`Tiles are kept in this window only: ${OWNER_REQUIRED}`);
    } else {
      replaced = false; // the page's own layout stays, with those changes in it
      this.status(`Tiles not read: ${document.message}`, true);
    }
    const last = this.uiState.last_session && layout.findSession(this.layout, this.uiState.last_session);
    if (last) layout.focus(this.layout, last.tile.id);
    if (refs) {
      // Sessions of the list that no tile shows get tabs; sessions that tiles show and the list
      // lacks go into it.
      const missing = stored.tabChanges(refs, stored.tabRefs(this.layout)).filter((change) => change.action === 'open');
      this.tabChanges.push(...missing);
      const placing = (workspace) => stored.placeTabs(workspace, refs);
      if (stored.placeTabs(structuredClone(this.layout), refs)) this.change(placing, { tabs: false });
    }
    this.showSetAside(tabs.ok ? tabs.value : null, document.ok ? document.value : null);
    this.flushStores();
    return replaced ? early : [];
  }

  // One change of tabs or tiles (a function of the workspace that can be applied again to a
  // newer copy of it): applied here at once, then sent to the stores. Returns what it returned.
  change(apply, { tabs = true } = {}) {
    if (!this.layoutLoaded) {
      let early;
      layout.applyChange(this.layout, (workspace) => { early = apply(workspace); });
      this.changesBeforeStores.push(apply);
      return early;
    }
    const refs = stored.tabRefs(this.layout);
    const { active, focused } = this.layout;
    const before = { popped: structuredClone(this.layout.popped), active, focused };
    let result;
    this.changeCount += 1;
    const ids = layout.applyChange(this.layout, (workspace) => { result = apply(workspace); });
    if (tabs) this.tabChanges.push(...stored.tabChanges(refs, stored.tabRefs(this.layout)));
    if (this.document) this.unsaved.push({ change: apply, ids, before });
    this.keepLocal();
    this.flushStores();
    return result;
  }

  keepLocal() {
    if (!this.layoutLoaded) return; // what this page kept is read with the stores
    const kept = this.shared ? this.layout : { popped: this.layout.popped };
    sessionStorage.setItem(LAYOUT_KEY, JSON.stringify(kept));
  }

  // Sends the changes one at a time, in order. Refusals are shown and never sent again.
  async flushStores() {
    if (this.flushing) return;
    this.flushing = true;
    try {
      while (this.tabChanges.length || this.unsaved.length) {
        while (this.tabChanges.length) {
          const change = this.tabChanges.shift();
          const result = await this.stores.changeTab(change);
          if (result.ok) this.showSetAside(result.value, null);
          else this.status(`Tab not ${change.action === 'open' ? 'kept' : 'closed'}: ${result.message}`, true);
        }
        if (this.unsaved.length) {
          await this.saveLayout(this.unsaved[0]);
          this.unsaved.shift();
          this.followDocument();
        }
      }
    } finally {
      this.flushing = false;
    }
  }

  // Stores one change of the layout: the tiles it shows put first, then the geometry based on
  // the document's revision, then the tiles it no longer shows removed, so that a stored
  // geometry never names a tile that is not stored. A stale revision answers the current
  // document, to which the change is applied again: no other window's change is lost.
  async saveLayout(unsaved) {
    for (let tries = 0; tries < LAYOUT_TRIES && this.document; tries += 1) {
      const workspace = stored.workspaceAfter(this.document, unsaved.before, [unsaved]);
      this.noticed = [...new Set([...stored.noticedIn(this.document), ...this.noticed])];
      const plan = stored.planLayout(this.document, workspace, this.noticed);
      if (plan.puts.length) {
        for (const tile of plan.puts) if (!this.tookDocument(await this.stores.putTile(tile))) return;
        continue; // the geometry goes with the document these answered
      }
      if (!stored.sameJson(this.document.layouts?.[stored.GEOMETRY_DEVICE], plan.layout)) {
        const result = await this.stores.putLayout(stored.GEOMETRY_DEVICE, plan.layout, plan.expected);
        if (result.status === 409 && result.value) {
          this.document = result.value;
          continue;
        }
        if (!this.tookDocument(result)) return;
      }
      for (const id of stored.planLayout(this.document, workspace, this.noticed).removes) {
        if (!this.tookDocument(await this.stores.removeTile(id))) return;
      }
      return;
    }
    if (this.document) this.status('Tiles not saved: other windows kept changing the layout; try again', true);
  }

  tookDocument(result) {
    if (result.ok) {
      this.document = result.value;
      this.showSetAside(null, result.value);
      return true;
    }
    if (ownerRequired(result)) {
      this.shared = true;
      this.document = null;
      this.unsaved = [];
      this.status(`Tiles are kept in this window only: ${OWNER_REQUIRED}`);
    } else {
      this.status(`Tiles not saved: ${result.message}`, true);
    }
    return false;
  }

  // The page shows the stored document with its own changes not yet stored on top.
  followDocument() {
    if (!this.document) return;
    const local = { popped: this.layout.popped, active: this.layout.active, focused: this.layout.focused };
    const next = stored.workspaceAfter(this.document, local, this.unsaved);
    const same = JSON.stringify(stored.geometryOf(next)) === JSON.stringify(stored.geometryOf(this.layout)) &&
      next.active === this.layout.active && next.focused === this.layout.focused;
    if (same) return;
    this.layout = next;
    this.renderKeepingKeys();
  }

  // Renders a layout that came from elsewhere: the terminal that had the keyboard keeps it.
  renderKeepingKeys() {
    const typing = [...this.terminals.values()].find((terminal) => terminal.element.contains(document.activeElement));
    this.render();
    if (typing && [...this.terminals.values()].includes(typing)) typing.focusTerminal();
  }

  // Changes of other windows: the layout store's document (the shared view: the tabs store's
  // list), looked at while this page has nothing to send. A reply that this page's own changes
  // overtook is old news.
  async followStores() {
    if (this.flushing || this.unsaved.length || this.tabChanges.length || this.following) return;
    this.following = true;
    const changes = this.changeCount;
    const known = this.document;
    const overtaken = () => this.changeCount !== changes || this.document !== known || this.flushing;
    try {
      if (this.document) {
        const result = await this.stores.layout();
        if (!result.ok || overtaken()) return;
        if (result.value.revision === this.document.revision) return;
        this.document = result.value;
        this.showSetAside(null, result.value);
        this.followDocument();
      } else if (this.shared) {
        const result = await this.stores.tabs();
        if (!result.ok || overtaken()) return;
        const next = structuredClone(this.layout);
        stored.dropUnlisted(next, result.value.tabs);
        stored.placeTabs(next, result.value.tabs);
        if (JSON.stringify(next) === JSON.stringify(this.layout)) return;
        this.layout = next;
        this.renderKeepingKeys();
      }
    } finally {
      this.following = false;
    }
  }

  // Files that the stores set aside are named to the person once: the owner's workspace keeps
  // the names shown in its geometry, the shared view in this browser.
  showSetAside(tabsReply, document) {
    const names = stored.setAsideNames(tabsReply, document);
    const seen = new Set(this.shared || !this.document ? readNoticed() : this.noticed);
    const fresh = names.filter((name) => !seen.has(name) && !this.shownAside?.has(name));
    if (!fresh.length) return;
    this.shownAside = new Set([...(this.shownAside || []), ...fresh]);
    const list = $('store-notices');
    for (const name of fresh) {
      const notice = h('div', { class: 'store-notice', role: 'alert' }, h('span', {}, stored.setAsideText(name)));
      notice.append(h('button', { type: 'button', onclick: () => { notice.remove(); list.hidden = !list.children.length; } },
                      'Dismiss'));
      list.append(notice);
    }
    list.hidden = false;
    if (this.shared || !this.document) {
      writeNoticed([...seen, ...fresh]);
    } else {
      this.noticed = [...this.noticed, ...fresh];
      this.change(() => {}, { tabs: false });
    }
  }

  // --- the application's reload ---

  async reloadView() {
    await this.refreshSessions();
    for (const terminal of this.terminals.values()) terminal.reloadOutput();
  }

  status(text, error = false) {
    this.statusIsError = error && Boolean(text);
    $('status-text').textContent = text;
    $('statusbar').classList.toggle('error', this.statusIsError);
  }
}

// What this page kept of its layout across a reload.
function readLocal() {
  const text = sessionStorage.getItem(LAYOUT_KEY) || '';
  try {
    const kept = JSON.parse(text);
    if (kept && Array.isArray(kept.popped) && !kept.tabs) {
      return { ...layout.emptyWorkspace(), popped: kept.popped.filter((entry) => typeof entry?.name === 'string' &&
        stored.validTabRef(entry.device || 'local', entry.session)) };
    }
  } catch {
    // a fresh workspace
  }
  return layout.restoreWorkspace(text);
}

function readNoticed() {
  try {
    const noticed = JSON.parse(localStorage.getItem(NOTICED_KEY) || '[]');
    return Array.isArray(noticed) ? noticed.filter((name) => typeof name === 'string') : [];
  } catch {
    return [];
  }
}

function writeNoticed(names) {
  localStorage.setItem(NOTICED_KEY, JSON.stringify(names.slice(-16)));
}

function bytesHex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// No workspace: what was typed ahead is not sent, and the gate says so.
function gate(text) {
  $('gate-text').textContent = text;
  const dropped = keysAhead.drop();
  $('gate-keys').textContent = dropped ? notSentText(dropped, 'the workspace did not open') : '';
  $('gate-keys').hidden = !dropped;
  $('gate').hidden = false;
}

async function main() {
  const recovering = window.qelRecoverPopouts === true;
  const capability = takeCapability();
  if (!capability) {
    gate('Open the address that qel-terminal-desktop printed when it started; it ends with # and the workspace key.');
    return;
  }
  const api = new Api(capability);
  const stateReply = await api.uiState();
  if (!stateReply.ok) {
    gate(stateReply.status === 401 ? 'This address is not valid for the running service.'
      : `The service cannot be reached (${stateReply.message}).`);
    return;
  }
  const kind = appHandler() ? 'app' : 'browser';
  const uiState = readUiState(stateReply.value);
  const identity = viewIdentity(kind, uiState.typing, randomBytes(8), sessionStorage.getItem(VIEW_KEY));
  sessionStorage.setItem(VIEW_KEY, identity.view);
  uiState.typing = identity.typing;
  const workspace = new Workspace(api, { view: identity.view, kind, uiState }, keysAhead);
  if (identity.changed) workspace.saveUiState();
  window.qelPopoutBroker = {
    claim: (from, previous) => workspace.claim(from, previous),
    nameFor: (from, previous) => workspace.nameFor(from, previous),
    alive: (name) => workspace.alive(name),
    dock: (name) => workspace.dock(name),
  };
  installContract(workspace, contractCalls);
  await workspace.start();
  if (recovering) workspace.recoverPopouts();
}

main();
