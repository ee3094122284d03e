// How the workspace's tabs and tiles are kept in the service's two stores, and read back.
//
// The layout store holds the tiles (each {id, type, scope}: "terminal" for a tile that shows a
// session, a view's own type where it is one of the store's types) and, under "layouts", one
// geometry object per device; this machine's windows keep theirs under GEOMETRY_DEVICE:
//   {tabs: [{id, root}], noticed: [names of set-aside files already shown]}
// where a node is a split {split: 'row'|'column', ratio, children: [node, node]} or a tile
// {tile: id, session?, device?, view?}. The tabs store holds one entry {device, id} per session
// that the workspace shows (in a tile or a tile's window of its own), which is what the
// service's start-up brings back after the machine restarted.
//
// Pure functions: the page does the calls (data/workspace-stores.js).
import * as layout from './layout.js';

export const GEOMETRY_DEVICE = 'local';
export const STORE_TYPES = ['river', 'state', 'tasks', 'bridge', 'needs', 'code', 'resources', 'terminal'];
const ROOM_TYPES = ['river', 'state', 'tasks'];
const NOTICED_KEPT = 16;
const DEPTH_LIMIT = 32;

export function token(text, max) {
  return typeof text === 'string' && text.length > 0 && text.length <= max && /^[A-Za-z0-9_-]+$/.test(text);
}

// A tab of the tabs store: the device (absent on a tile: this machine) and the session id.
export function validTabRef(device, id) {
  if (typeof device !== 'string' || !/^[A-Za-z0-9-]{1,32}$/.test(device) || typeof id !== 'string') return false;
  return device.startsWith('external-') ? /^s_[0-9a-fA-F]{32}$/.test(id) : /^[0-9a-fA-F]{32}$/.test(id);
}

function refOf(device, session) {
  return { device: device || 'local', id: session };
}

const refKey = (ref) => `${ref.device}/${ref.id}`;

// The store's entries for the workspace's sessions: tiles in tab order, then the tiles in
// windows of their own; each once.
export function tabRefs(workspace) {
  const refs = new Map();
  const add = (device, session) => {
    const ref = refOf(device, session);
    if (session && validTabRef(ref.device, ref.id) && !refs.has(refKey(ref))) refs.set(refKey(ref), ref);
  };
  for (const tile of layout.allTiles(workspace)) add(tile.device, tile.session);
  for (const entry of workspace.popped) add(entry.device, entry.session);
  return [...refs.values()];
}

// The tabs store's changes that take it from `before` to `after`: closes first, so that an
// open never meets the store's limit for want of a close sent after it.
export function tabChanges(before, after) {
  const had = new Set(before.map(refKey));
  const has = new Set(after.map(refKey));
  return [...before.filter((ref) => !has.has(refKey(ref))).map((ref) => ({ action: 'close', ...ref })),
          ...after.filter((ref) => !had.has(refKey(ref))).map((ref) => ({ action: 'open', ...ref }))];
}

function validScope(scope, type) {
  if (scope?.kind === 'global') return true;
  return scope?.kind === 'room' && ROOM_TYPES.includes(type) && typeof scope.room === 'string' &&
    /^[a-z0-9-]{1,40}$/.test(scope.room);
}

function storeScope(scope) {
  return scope.kind === 'room' ? { kind: 'room', room: scope.room } : { kind: 'global' };
}

// The layout store's tile for a tile of the workspace, or null for a tile it does not keep
// (an empty tile, a view of a type outside the store's list).
export function storeTile(tile) {
  if (!token(tile.id, 80)) return null;
  if (tile.session) return { id: tile.id, type: 'terminal', scope: { kind: 'global' } };
  const view = tile.view;
  if (!view || !STORE_TYPES.includes(view.type) || !validScope(view.scope, view.type)) return null;
  return { id: tile.id, type: view.type, scope: storeScope(view.scope) };
}

function writeNode(node) {
  if (node.kind === 'split') {
    return { split: node.direction, ratio: node.ratio, children: node.children.map(writeNode) };
  }
  const tile = { tile: node.id };
  if (node.session) tile.session = node.session;
  if (node.session && node.device && node.device !== 'local') tile.device = node.device;
  if (node.view) tile.view = node.view;
  return tile;
}

// The geometry object of the workspace, with the names of set-aside files already shown.
export function geometryOf(workspace, noticed = []) {
  return { tabs: workspace.tabs.map((tab) => ({ id: tab.id, root: writeNode(tab.root) })),
           noticed: noticed.slice(-NOTICED_KEPT) };
}

function geometryIn(document) {
  const geometry = document?.layouts?.[GEOMETRY_DEVICE];
  return geometry && typeof geometry === 'object' && !Array.isArray(geometry) ? geometry : {};
}

export function noticedIn(document) {
  const noticed = geometryIn(document).noticed;
  return Array.isArray(noticed) ? noticed.filter((name) => typeof name === 'string') : [];
}

function readView(view) {
  if (!view || typeof view !== 'object' || typeof view.type !== 'string' || !view.scope ||
      typeof view.scope !== 'object') {
    return null;
  }
  const read = { type: view.type, scope: view.scope };
  if (view.params && typeof view.params === 'object') read.params = view.params;
  return read;
}

// A node of a stored geometry, or null when nothing of it stands. A tile the store keeps must
// be among the store's tiles: one that another window removed is gone, and a split left with
// one side gives way to that side.
function readNode(node, context, depth) {
  if (!node || typeof node !== 'object' || depth > DEPTH_LIMIT) return null;
  if ('split' in node) {
    if (!['row', 'column'].includes(node.split) || !Array.isArray(node.children) || node.children.length !== 2) {
      return null;
    }
    const [first, second] = node.children.map((child) => readNode(child, context, depth + 1));
    if (!first || !second) return first || second;
    const ratio = Number.isFinite(node.ratio) ? Math.min(0.9, Math.max(0.1, node.ratio)) : 0.5;
    return { kind: 'split', direction: node.split, ratio, children: [first, second] };
  }
  if (!token(node.tile, 80) || context.seen.has(node.tile)) return null;
  const tile = { kind: 'tile', id: node.tile, session: null };
  const device = node.device === undefined ? 'local' : node.device;
  if (validTabRef(device, node.session)) {
    tile.session = node.session;
    if (device !== 'local') tile.device = device;
  } else {
    const view = readView(node.view);
    if (view) tile.view = view;
  }
  if (storeTile(tile) && !context.stored.has(tile.id)) return null;
  context.seen.add(tile.id);
  return tile;
}

// The workspace that a layout document describes. What belongs to this page alone comes from
// `local`: its tiles in windows of their own, the tab and tile that have the focus (kept
// where they still exist).
export function workspaceFromDocument(document, local = {}) {
  const stored = new Set((Array.isArray(document?.tiles) ? document.tiles : [])
    .filter((tile) => typeof tile?.id === 'string').map((tile) => tile.id));
  const context = { stored, seen: new Set() };
  const tabs = [];
  const tabIds = new Set();
  const saved = geometryIn(document).tabs;
  for (const tab of Array.isArray(saved) ? saved : []) {
    if (!token(tab?.id, 80) || tabIds.has(tab.id)) continue;
    const root = readNode(tab.root, context, 0);
    if (!root) continue;
    tabIds.add(tab.id);
    tabs.push({ id: tab.id, root });
  }
  const workspace = { tabs, active: null, focused: null, popped: structuredClone(local.popped || []) };
  // A document without tabs shows one empty tab, the same in every window, so that a change
  // made to it is the same change wherever it is applied again.
  if (tabs.length === 0) layout.applyChange(workspace, (fresh) => layout.addTab(fresh), ['t-0', 'tab-0']);
  keepFocus(workspace, local);
  return workspace;
}

// The workspace that the document shows once the changes not yet stored are applied to it, in
// order, each {change, ids, before} with the focus it was made with; then this page's own
// focus where it still exists.
export function workspaceAfter(document, local, changes) {
  const workspace = workspaceFromDocument(document, local);
  for (const { change, ids, before } of changes) {
    if (before) keepFocus(workspace, before);
    layout.applyChange(workspace, change, ids);
  }
  keepFocus(workspace, local);
  return workspace;
}

function keepFocus(workspace, local) {
  const found = local.focused && layout.findTile(workspace, local.focused);
  if (found) {
    layout.focus(workspace, local.focused);
  } else if (workspace.tabs.some((tab) => tab.id === local.active)) {
    layout.selectTab(workspace, local.active);
  } else {
    layout.selectTab(workspace, workspace.tabs[0].id);
  }
}

// Sessions of the tabs store that the workspace does not show get a tab each, at the end.
export function placeTabs(workspace, refs) {
  const shown = new Set(tabRefs(workspace).map(refKey));
  const { active, focused } = workspace;
  let placed = 0;
  for (const ref of refs) {
    if (!validTabRef(ref.device, ref.id) || shown.has(refKey(ref))) continue;
    shown.add(refKey(ref));
    const empty = workspace.tabs.length === 1 && layout.isEmpty(workspace.tabs[0].root);
    const tab = empty ? workspace.tabs[0] : layout.addTab(workspace);
    tab.root.session = ref.id;
    if (ref.device !== 'local') tab.root.device = ref.device;
    placed += 1;
  }
  workspace.active = active;
  workspace.focused = focused;
  keepFocus(workspace, { active, focused });
  return placed;
}

// Tiles of sessions that the tabs store no longer lists go (the shared view follows the list).
export function dropUnlisted(workspace, refs) {
  const listed = new Set(refs.map(refKey));
  for (const tile of layout.allTiles(workspace)) {
    if (tile.session && !listed.has(refKey(refOf(tile.device, tile.session)))) layout.closeTile(workspace, tile.id);
  }
  workspace.popped = workspace.popped.filter((entry) => listed.has(refKey(refOf(entry.device, entry.session))));
}

// The layout store's changes that make its document show the workspace: the tiles to put,
// the geometry based on the document's revision, and the stored tiles that it no longer shows.
export function planLayout(document, workspace, noticed) {
  const wanted = layout.allTiles(workspace).map(storeTile).filter(Boolean);
  const storedTiles = (Array.isArray(document.tiles) ? document.tiles : []).filter((tile) => typeof tile?.id === 'string');
  const stored = new Map(storedTiles.map((tile) => [tile.id, tile]));
  const wantedIds = new Set(wanted.map((tile) => tile.id));
  const removes = [...new Set(storedTiles.map((tile) => tile.id))].filter((id) => !wantedIds.has(id));
  const puts = wanted.filter((tile) => {
    const present = stored.get(tile.id);
    return !present || present.type !== tile.type || JSON.stringify(storeScope(present.scope || {})) !==
      JSON.stringify(tile.scope) || !validScope(present.scope, present.type);
  });
  return { removes, puts, layout: geometryOf(workspace, noticed), expected: document.revision };
}

// Whether two JSON values are the same, whatever the order of their keys (the service writes
// a geometry back with its keys sorted).
export function sameJson(a, b) {
  const canonical = (value) => {
    if (Array.isArray(value)) return value.map(canonical);
    if (!value || typeof value !== 'object') return value;
    return Object.fromEntries(Object.keys(value).sort().map((key) => [key, canonical(value[key])]));
  };
  return JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));
}

// Names of the files that the stores set aside, which the person is to see once.
export function setAsideNames(tabsReply, layoutDocument) {
  const names = [];
  for (const name of Array.isArray(tabsReply?.quarantined) ? tabsReply.quarantined : []) {
    if (typeof name === 'string') names.push(name);
  }
  const preserved = layoutDocument?.recovered?.preserved_as;
  if (typeof preserved === 'string') names.push(preserved);
  return names;
}

export function setAsideText(name) {
  return name.startsWith('workspace-layout')
    ? `The workspace's tile layout could not be read; it was set aside as ${name} and the tiles started afresh.`
    : `The workspace's tab list could not be read; it was set aside as ${name} and the tabs started afresh.`;
}
