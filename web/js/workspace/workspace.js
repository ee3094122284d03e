// The workspace page's state, its start, and the parts that make it up: each part is one job's
// methods, made methods of the workspace here, so that they share its state and call each other.
import * as layout from '../layout.js';
import { WorkspaceStores } from '../data/workspace-stores.js';
import { buildSections } from '../shell/sidebar.js';
import { ViewReport } from '../shell/view-report.js';
import { h } from '../tile-view.js';
import { reopenRemote } from '../views/devices/tiles.js';
import { Keyboard } from './keyboard.js';
import { SessionList } from './session-list.js';
import { TabsAndTiles } from './tabs-tiles.js';
import { TileFocus } from './focus.js';
import { ViewTiles } from './view-tiles.js';
import { ShellApi } from './shell-api.js';
import { InterfaceState, UiStateSaver } from './interface-state.js';
import { OutsideView } from './outside-view.js';
import { Uploads } from './uploads.js';
import { Popouts } from './popouts.js';
import { StoresSync } from './stores-sync.js';
import { SetAside } from './set-aside.js';
import { TileRoom } from './tile-room.js';

const REFRESH_MS = 3000;

const $ = (id) => document.getElementById(id);

export class Workspace {
  constructor(api, identity, ahead) {
    this.api = api;
    this.ahead = ahead;
    this.keysFor = null; // the tile whose terminal is to take the keys typed ahead
    this.makingSessions = 0; // sessions asked for whose tiles are not shown yet
    ahead.arrived = () => this.placeKeysAhead();
    this.view = identity.view;
    this.kind = identity.kind;
    this.label = identity.kind === 'app' ? 'QEL Terminal app' : 'Web workspace';
    this.uiState = identity.uiState;
    this.uiStateSaver = new UiStateSaver(api, this.uiState, identity.loadedUiState, this.view,
                                         (text) => this.status(text, true));
    this.sessions = new Map();
    this.canCreate = true;
    this.terminals = new Map(); // tile id -> TerminalTile
    this.views = new Map(); // tile id -> {view, host, handle}: the tiles that show a view
    this.listeners = { sessions: [], focus: [], stopped: [] };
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
    window.addEventListener('keydown', (event) => this.moveFocusByKey(event), true);
    window.addEventListener('keydown', (event) => this.typedWithoutSession(event), true);
    // The sessions and the stores are read again while the page is seen, and at once when it is
    // shown again.
    setInterval(() => this.pollSessions(), REFRESH_MS);
    setInterval(() => {
      if (document.visibilityState === 'visible') this.followStores();
    }, REFRESH_MS);
    setInterval(() => this.watchPopouts(), 1000);
    window.addEventListener('resize', () => this.fitAll());
    // Back in this window (restored, or shown again): the terminals take back what another view
    // took meanwhile, as far as the lease allows.
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState !== 'visible') return;
      this.comeBack();
      this.pollSessions();
      this.followStores();
    });
  }

  comeBack() {
    for (const terminal of this.terminals.values()) terminal.comeBack();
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

for (const part of [Keyboard, SessionList, TabsAndTiles, TileFocus, ViewTiles, ShellApi, InterfaceState, OutsideView,
                    Uploads, Popouts, StoresSync, SetAside, TileRoom]) {
  for (const name of Object.getOwnPropertyNames(part.prototype)) {
    if (name === 'constructor') continue;
    // Two parts with one method name: the later would silently replace the earlier.
    if (Object.hasOwn(Workspace.prototype, name)) throw new Error(`Workspace: two parts define ${name}`);
    Object.defineProperty(Workspace.prototype, name, Object.getOwnPropertyDescriptor(part.prototype, name));
  }
}
