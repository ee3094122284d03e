// The workspace page: the session list, tabs of split tiles with live terminals, pop-out tiles,
// interface state, and the entry points that the desktop application calls.
import { Api, takeCapability, appHandler, postToApp, randomBytes } from './api.js';
import { TerminalTile } from './terminal-tile.js';
import * as layout from './layout.js';
import { readUiState, viewIdentity } from './ui-state.js';
import { sessionTitle, checkLabel, usageText } from './session-names.js';
import { bytesToBase64 } from './bytes.js';
import { installContract } from './contract.js';
import { renderTileHead, renderNotices, h } from './tile-view.js';
import { catchKeysAhead, handKeysTo, notSentText } from './keys-ahead.js';
import { keyBytes, describeKey } from './key-bytes.js';
import { askForPasteOnKey } from './paste-key.js';

// Keys typed from the page's first script on wait for the terminal that is to take them.
const keysAhead = catchKeysAhead();
askForPasteOnKey();

const LAYOUT_KEY = 'qel.workspace.layout';
const VIEW_KEY = 'qel.workspace.view';
const REFRESH_MS = 3000;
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
    this.popouts = new Map(); // tile name -> {window, seen}
    this.layout = layout.restoreWorkspace(sessionStorage.getItem(LAYOUT_KEY) || '');
    this.renaming = null;
    this.started = Date.now();
  }

  async start() {
    $('app').hidden = false;
    $('new-session').addEventListener('click', () => this.createSession());
    $('new-tab').addEventListener('click', () => this.newTab());
    $('view-line').textContent = `Viewing as ${this.view.slice(0, 16)}…`;
    $('view-line').title = `${this.kind} view ${this.view}`;
    $('file-picker').addEventListener('change', (event) => this.uploadPicked(event.target));
    await this.refreshSessions();
    if (layout.allTiles(this.layout).every((tile) => tile.session === null) &&
        this.uiState.last_session && this.sessions.has(this.uiState.last_session)) {
      layout.openSession(this.layout, this.uiState.last_session);
    }
    this.render();
    this.placeKeysAhead();
    window.addEventListener('pointerdown', (event) => this.pointedAt(event), true);
    window.addEventListener('keydown', (event) => this.typedWithoutSession(event), true);
    setInterval(() => this.refreshSessions(), REFRESH_MS);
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
    if (count) this.status(notSentText(count, reason), true);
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
    this.status(notSentText(count, NO_SESSION), true);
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
      layout.forgetSession(this.layout, session);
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

  open(session) {
    const tile = layout.openSession(this.layout, session);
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
    layout.addTab(this.layout);
    this.render();
  }

  render() {
    sessionStorage.setItem(LAYOUT_KEY, JSON.stringify(this.layout));
    this.renderTabs();
    const root = $('workspace');
    const keep = new Set(layout.allTiles(this.layout).map((tile) => tile.id));
    for (const id of [...this.terminals.keys()]) if (!keep.has(id)) this.disposeTerminal(id);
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
    this.renderTitles();
    this.renderSessions();
    this.applyFocus();
  }

  renderTabs() {
    $('tabs').replaceChildren(...this.layout.tabs.map((tab, index) => {
      const tiles = layout.tiles(tab.root).filter((tile) => tile.session);
      const first = tiles[0] && this.sessions.get(tiles[0].session);
      const name = first ? sessionTitle(first) : `Tab ${index + 1}`;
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
    layout.closeTab(this.layout, tabId);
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
        node.session = entry.session;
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
      sessionStorage.setItem(LAYOUT_KEY, JSON.stringify(this.layout));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  makeTerminal(tile) {
    const terminal = new TerminalTile({ api: this.api, session: tile.session, view: this.view, kind: this.kind,
                                        label: this.label, onChange: () => this.renderTile(tile.id) });
    terminal.onFocus = () => this.focusTile(tile.id);
    this.terminals.set(tile.id, terminal);
  }

  disposeTerminal(tileId) {
    this.terminals.get(tileId)?.dispose();
    this.terminals.delete(tileId);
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
    renderTileHead(element.querySelector('.tile-head'), {
      title: tile.session ? sessionTitle(entry || { session: tile.session }) : 'Empty tile',
      terminal,
      owner: `${tileId} ${tile.session ?? ''}`,
      actions: [
        ['split-row', 'Split right', '◫', () => this.split(tileId, 'row')],
        ['split-column', 'Split down', '⬓', () => this.split(tileId, 'column')],
        ...(tile.session ? [['upload', 'Upload files into the session', '⇪', () => this.pickFiles(tile.session)],
                            ['popout', 'Pop out into a window', '↗', () => this.popOut(tileId)]] : []),
        ['close', 'Close tile', '×', () => this.closeTile(tileId)],
      ],
    });
    renderNotices(element.querySelector('.tile-notices'), terminal);
    if (!tile.session) element.querySelector('.tile-body').replaceChildren(this.renderChooser(tile));
  }

  split(tileId, direction) {
    layout.splitTile(this.layout, tileId, direction);
    this.render();
  }

  closeTile(tileId) {
    this.disposeTerminal(tileId);
    layout.closeTile(this.layout, tileId);
    this.render();
  }

  focusTile(tileId) {
    const before = this.layout.focused;
    layout.focus(this.layout, tileId);
    if (before !== tileId) sessionStorage.setItem(LAYOUT_KEY, JSON.stringify(this.layout));
    this.applyFocus();
    const session = layout.findTile(this.layout, tileId)?.tile.session;
    if (session && session !== this.uiState.last_session) {
      this.uiState.last_session = session;
      this.saveUiState();
    }
    if (before !== tileId) this.renderSessions();
  }

  applyFocus() {
    for (const element of $('workspace').querySelectorAll('.tile')) {
      element.classList.toggle('focused', element.dataset.tile === this.layout.focused);
    }
    for (const [id, terminal] of this.terminals) terminal.setActive(id === this.layout.focused);
  }

  focusedSession() {
    return layout.focusedTile(this.layout)?.session || null;
  }

  fitAll() {
    for (const terminal of this.terminals.values()) terminal.fit();
  }

  async saveUiState() {
    const result = await this.api.saveUiState(this.uiState);
    if (!result.ok) this.status(`Interface state not saved: ${result.message}`, true);
  }

  // --- files ---

  pickFiles(session) {
    this.uploadTarget = session;
    $('file-picker').value = '';
    $('file-picker').click();
  }

  uploadPicked(input) {
    for (const file of input.files) this.upload(this.uploadTarget, file);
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
      for (const file of event.dataTransfer.files) this.upload(node.session, file);
    });
  }

  async upload(session, file) {
    const note = (text) => this.noteForSession(session, text);
    if (file.size > UPLOAD_LIMIT) {
      note(`${file.name}: File too large (8 MB max)`);
      return;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    const result = await this.api.upload(session, file.name, bytesToBase64(bytes));
    note(result.ok ? `Uploaded ${file.name} (${result.value.bytes} bytes) to ${result.value.path}`
                   : `${file.name}: ${result.message}`);
  }

  // The session of the tile at a point of the page (CSS pixels from its top left), if any.
  sessionAt(point) {
    const element = document.elementFromPoint(point.x, point.y);
    const tileId = element?.closest?.('#workspace [data-tile]')?.dataset.tile;
    return (tileId && layout.findTile(this.layout, tileId)?.tile.session) || null;
  }

  // Files dropped on the application window arrive as paths on this machine, with the point
  // where they were dropped: they go to the session of the tile there (the focused tile's when
  // no point comes with them).
  async forwardFiles(paths, point) {
    const session = point ? this.sessionAt(point) : this.focusedSession();
    if (!session) {
      this.status('Open a session to drop files into it', true);
      return;
    }
    for (const path of paths.slice(0, 32)) {
      if (typeof path !== 'string') continue;
      const name = path.split('/').pop();
      const result = await this.api.forward(path, session);
      this.noteForSession(session, result.ok ? `Sent ${name} to ${result.value.path}` : `${name}: ${result.message}`);
    }
  }

  noteForSession(session, text) {
    const found = layout.findSession(this.layout, session);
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
    layout.popOut(this.layout, tileId, name);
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
    const tile = layout.dock(this.layout, name);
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
  installContract(workspace);
  await workspace.start();
  if (recovering) workspace.recoverPopouts();
}

main();
