// The workspace's arrangement: tabs, each a tree of tiles split in rows or columns, every tile
// showing one session (or none yet), and the tiles popped out into windows of their own.
// A tile of a session elsewhere names its `device`: a paired device's id, or an external
// host's id (beginning "external-"); a tile without one shows a session of this machine.
// Pure data operations; the page renders the result.

export function emptyWorkspace() {
  const workspace = { tabs: [], active: null, focused: null, popped: [] };
  addTab(workspace);
  return workspace;
}

// Tab and tile ids are random, so that two windows on one workspace never make the same one.
// A change applied again to another copy of the workspace takes the ids it made the first time
// (`reuseIds`), so that its tiles keep their ids.
function nextId(workspace, prefix) {
  if (workspace.reuseIds?.length) return workspace.reuseIds.shift();
  const bytes = crypto.getRandomValues(new Uint8Array(6));
  const id = prefix + Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  workspace.madeIds?.push(id);
  return id;
}

// Applies `change` to the workspace and returns the ids it made; `ids` from an earlier
// application of the same change are made again in the same order.
export function applyChange(workspace, change, ids = []) {
  workspace.reuseIds = [...ids];
  workspace.madeIds = [];
  try {
    change(workspace);
    return [...ids.slice(0, ids.length - workspace.reuseIds.length), ...workspace.madeIds];
  } finally {
    delete workspace.reuseIds;
    delete workspace.madeIds;
  }
}

function newTile(workspace, session = null) {
  return { kind: 'tile', id: nextId(workspace, 't-'), session };
}

// A tile shows a session, a view ({type, scope, params}: see shell/views.js) or nothing yet.
export function isEmpty(tile) {
  return tile.session === null && !tile.view;
}

export function addTab(workspace, session = null) {
  const tile = newTile(workspace, session);
  const tab = { id: nextId(workspace, 'tab-'), root: tile };
  workspace.tabs.push(tab);
  workspace.active = tab.id;
  workspace.focused = tile.id;
  return tab;
}

export function activeTab(workspace) {
  return workspace.tabs.find((tab) => tab.id === workspace.active) || workspace.tabs[0];
}

export function selectTab(workspace, tabId) {
  const tab = workspace.tabs.find((candidate) => candidate.id === tabId);
  if (!tab) return;
  workspace.active = tab.id;
  workspace.focused = tiles(tab.root)[0].id;
}

export function closeTab(workspace, tabId) {
  const index = workspace.tabs.findIndex((tab) => tab.id === tabId);
  if (index < 0) return [];
  const [closed] = workspace.tabs.splice(index, 1);
  if (workspace.tabs.length === 0) addTab(workspace);
  else if (workspace.active === tabId) selectTab(workspace, workspace.tabs[Math.max(0, index - 1)].id);
  return tiles(closed.root);
}

export function tiles(node) {
  if (node.kind === 'tile') return [node];
  return node.children.flatMap(tiles);
}

export function allTiles(workspace) {
  return workspace.tabs.flatMap((tab) => tiles(tab.root));
}

export function findTile(workspace, tileId) {
  for (const tab of workspace.tabs) {
    const tile = tiles(tab.root).find((candidate) => candidate.id === tileId);
    if (tile) return { tab, tile };
  }
  return null;
}

export function findSession(workspace, session, device = 'local') {
  for (const tab of workspace.tabs) {
    const tile = tiles(tab.root).find((candidate) => candidate.session === session &&
                                                    deviceOf(candidate) === device);
    if (tile) return { tab, tile };
  }
  return null;
}

export function focusedTile(workspace) {
  const found = findTile(workspace, workspace.focused);
  if (found && found.tab.id === workspace.active) return found.tile;
  return tiles(activeTab(workspace).root)[0];
}

export function focus(workspace, tileId) {
  const found = findTile(workspace, tileId);
  if (!found) return;
  workspace.active = found.tab.id;
  workspace.focused = tileId;
}

// Splits a tile in two: `direction` 'row' puts the new tile to the right, 'column' below.
export function splitTile(workspace, tileId, direction, session = null) {
  const found = findTile(workspace, tileId);
  if (!found) return null;
  const fresh = newTile(workspace, session);
  const split = { kind: 'split', direction, ratio: 0.5, children: [found.tile, fresh] };
  replaceNode(found.tab, found.tile, split);
  workspace.focused = fresh.id;
  return fresh;
}

// Removes a tile; its sibling takes the split's place. The last tile of a tab stays, emptied.
export function closeTile(workspace, tileId) {
  const found = findTile(workspace, tileId);
  if (!found) return;
  const { tab, tile } = found;
  if (tab.root === tile) {
    tile.session = null;
    delete tile.view;
    delete tile.device;
    return;
  }
  const parent = parentOf(tab.root, tile);
  const sibling = parent.children.find((child) => child !== tile);
  replaceNode(tab, parent, sibling);
  if (workspace.focused === tileId) workspace.focused = tiles(sibling)[0].id;
}

// The device that holds a tile's session: 'local' for this machine.
export function deviceOf(tile) {
  return tile.device || 'local';
}

// Where a new tile goes without costing a tile its room: the focused tile when it is empty, else
// an empty tile of the active tab, else beside the focused tile when `room(tile, direction)`
// says that both halves keep a usable size (to the right before below), else a new tab. Without
// `room`, beside the focused tile to the right.
export function placeNew(workspace, room = null) {
  const target = focusedTile(workspace);
  if (isEmpty(target)) return target;
  if (!room) return splitTile(workspace, target.id, 'row');
  const empty = tiles(activeTab(workspace).root).find(isEmpty);
  if (empty) return empty;
  for (const direction of ['row', 'column']) {
    if (room(target, direction)) return splitTile(workspace, target.id, direction);
  }
  return addTab(workspace).root;
}

// Shows a session in the workspace: where it already is, else where `placeNew` puts a tile.
export function openSession(workspace, session, device = 'local', room = null) {
  const present = findSession(workspace, session, device);
  if (present) {
    focus(workspace, present.tile.id);
    return present.tile;
  }
  const tile = placeNew(workspace, room);
  tile.session = session;
  workspace.focused = tile.id;
  if (device !== 'local') tile.device = device;
  return tile;
}

// Shows a view: where the same view already is, else where `placeNew` puts a tile. `same` tells
// two views apart.
export function openView(workspace, view, same, room = null) {
  const present = allTiles(workspace).find((tile) => tile.view && same(tile.view, view));
  if (present) {
    focus(workspace, present.id);
    return present;
  }
  const tile = placeNew(workspace, room);
  tile.view = view;
  workspace.focused = tile.id;
  return tile;
}

// The least size of a node in pixels, from `least(tile)` of each tile and the dividers between.
export const DIVIDER = 6;

export function leastSize(node, least) {
  if (node.kind === 'tile') return least(node);
  const [a, b] = node.children.map((child) => leastSize(child, least));
  return node.direction === 'row'
    ? { width: a.width + DIVIDER + b.width, height: Math.max(a.height, b.height) }
    : { width: Math.max(a.width, b.width), height: a.height + DIVIDER + b.height };
}

// A tile goes into a window of its own; where it stood is kept with it (the first tile of what
// stood beside it, the split's direction and ratio, and its side), to come back there.
export function popOut(workspace, tileId, name) {
  const found = findTile(workspace, tileId);
  if (!found || found.tile.session === null || found.tile.device) return null;
  const entry = { name, session: found.tile.session };
  if (found.tile.device) entry.device = found.tile.device;
  const parent = parentOf(found.tab.root, found.tile);
  if (parent) {
    const first = parent.children[0] === found.tile;
    entry.place = { beside: tiles(parent.children[first ? 1 : 0])[0].id, direction: parent.direction,
                    ratio: parent.ratio, first };
  }
  if (!workspace.popped.some((popped) => popped.name === name)) workspace.popped.push(entry);
  closeTile(workspace, tileId);
  return entry;
}

// A popped-out tile comes back, named by its window's name. Unknown names change nothing.
export function dock(workspace, name) {
  const index = workspace.popped.findIndex((entry) => entry.name === name);
  if (index < 0) return null;
  const [entry] = workspace.popped.splice(index, 1);
  return showPopped(workspace, entry);
}

// A popped-out tile's session shown again: beside what it stood beside, at the ratio it had,
// where that is still shown; else as a session is opened.
export function showPopped(workspace, entry) {
  const tile = (!findSession(workspace, entry.session) && placeBack(workspace, entry)) ||
    openSession(workspace, entry.session);
  if (entry.device) tile.device = entry.device;
  return tile;
}

function placeBack(workspace, { session, place }) {
  const found = place && findTile(workspace, place.beside);
  if (!found || !['row', 'column'].includes(place.direction) || typeof place.ratio !== 'number') return null;
  // What stood beside it: the largest part of the tab that begins with that tile.
  const outermost = (node) => (tiles(node)[0].id === place.beside ? node
    : node.kind === 'split' ? outermost(node.children[0]) || outermost(node.children[1]) : null);
  const beside = outermost(found.tab.root);
  const fresh = newTile(workspace, session);
  const split = { kind: 'split', direction: place.direction, ratio: Math.min(0.9, Math.max(0.1, place.ratio)),
                  children: place.first ? [fresh, beside] : [beside, fresh] };
  replaceNode(found.tab, beside, split);
  workspace.active = found.tab.id;
  workspace.focused = fresh.id;
  return fresh;
}

export function forgetSession(workspace, session, device = 'local') {
  for (const tile of allTiles(workspace)) {
    if (tile.session === session && deviceOf(tile) === device) closeTile(workspace, tile.id);
  }
  if (device === 'local') workspace.popped = workspace.popped.filter((entry) => entry.session !== session);
}

// The split whose two sides begin with these tiles: how a split is named across copies of the
// workspace, which do not share their objects.
export function splitBetween(workspace, firstTileId, secondTileId) {
  const find = (node) => {
    if (node.kind !== 'split') return null;
    if (tiles(node.children[0])[0].id === firstTileId && tiles(node.children[1])[0].id === secondTileId) return node;
    return find(node.children[0]) || find(node.children[1]);
  };
  for (const tab of workspace.tabs) {
    const found = find(tab.root);
    if (found) return found;
  }
  return null;
}

export function setRatio(workspace, split, ratio) {
  split.ratio = Math.min(0.9, Math.max(0.1, ratio));
}

function parentOf(node, child) {
  if (node.kind !== 'split') return null;
  if (node.children.includes(child)) return node;
  for (const grandchild of node.children) {
    const found = parentOf(grandchild, child);
    if (found) return found;
  }
  return null;
}

function replaceNode(tab, old, replacement) {
  if (tab.root === old) {
    tab.root = replacement;
    return;
  }
  const parent = parentOf(tab.root, old);
  parent.children[parent.children.indexOf(old)] = replacement;
}

// Reads a workspace saved earlier by `JSON.stringify`; anything malformed gives a fresh one.
export function restoreWorkspace(text) {
  try {
    const saved = JSON.parse(text);
    if (!saved || !Array.isArray(saved.tabs) || saved.tabs.length === 0) throw new Error();
    if (!Array.isArray(saved.popped)) throw new Error();
    for (const tab of saved.tabs) checkNode(tab.root);
    for (const entry of saved.popped) {
      if (typeof entry.name !== 'string' || !isSessionId(entry.session)) throw new Error();
    }
    if (!saved.tabs.some((tab) => tab.id === saved.active)) saved.active = saved.tabs[0].id;
    return saved;
  } catch {
    return emptyWorkspace();
  }
}

function checkNode(node) {
  if (node && node.kind === 'tile') {
    if (typeof node.id !== 'string') throw new Error();
    if (node.device !== undefined && !isDeviceId(node.device)) throw new Error();
    const sessionOk = node.device?.startsWith('external-') ? isExternalSessionId : isSessionId;
    if (node.session !== null && !sessionOk(node.session)) throw new Error();
    if (node.view !== undefined && (typeof node.view?.type !== 'string' || typeof node.view.scope !== 'object')) {
      throw new Error();
    }
    return;
  }
  if (!node || node.kind !== 'split' || !Array.isArray(node.children) ||
      node.children.length !== 2 || typeof node.ratio !== 'number') {
    throw new Error();
  }
  node.children.forEach(checkNode);
}

export function isSessionId(text) {
  return typeof text === 'string' && /^[0-9a-fA-F]{32}$/.test(text);
}

// A paired device's or an external host's id, as a tile names it.
export function isDeviceId(text) {
  return typeof text === 'string' && text !== 'local' && /^[a-z0-9-]{1,32}$/.test(text);
}

// A session of an external host: 8 to 80 letters, digits, "_" or "-".
export function isExternalSessionId(text) {
  return typeof text === 'string' && /^[A-Za-z0-9_-]{8,80}$/.test(text);
}
