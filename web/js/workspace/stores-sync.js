// The stores of tabs and tiles: read at the start, every change applied here and sent in
// order, other windows' changes followed.
import * as layout from '../layout.js';
import * as stored from '../layout-document.js';
import { ownerRequired, OWNER_REQUIRED } from '../data/workspace-stores.js';

// What only this page keeps: its tiles in windows of their own (and, in the shared view, which
// has no layout store, its tiles).
const LAYOUT_KEY = 'qel.workspace.layout';
// Tries of one change against windows that keep changing the layout meanwhile.
const LAYOUT_TRIES = 8;

export class StoresSync {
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
