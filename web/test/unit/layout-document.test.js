import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as layout from '../../js/layout.js';
import * as stored from '../../js/layout-document.js';

const A = 'a'.repeat(32);
const B = 'b'.repeat(32);
const C = 'c'.repeat(32);
const D = 'd'.repeat(32);
const EXTERNAL = `s_${'e'.repeat(32)}`;

// The layout store as its document rules go: tiles put and removed unconditionally, a geometry
// only on the stored revision (else the document back, as the 409 does).
function putTiles(document, tiles) {
  const next = structuredClone(document);
  for (const tile of tiles) {
    const at = next.tiles.findIndex((present) => present.id === tile.id);
    if (at >= 0) next.tiles[at] = { ...next.tiles[at], ...tile };
    else next.tiles.push(tile);
    next.revision += 1;
  }
  return next;
}

function putLayout(document, layout, expected) {
  if (expected !== document.revision) return { document, conflict: true };
  return { document: { ...document, revision: document.revision + 1,
                       layouts: { ...document.layouts, [stored.GEOMETRY_DEVICE]: layout } }, conflict: false };
}

// Saves a change as the page does: its tiles first, then the geometry (again on a stale
// revision), then the tiles no longer shown removed.
function save(document, unsaved) {
  for (let tries = 0; tries < 8; tries += 1) {
    const workspace = stored.workspaceAfter(document, unsaved.before, [unsaved]);
    const plan = stored.planLayout(document, workspace, []);
    if (plan.puts.length) {
      document = putTiles(document, plan.puts);
      continue;
    }
    const result = putLayout(document, plan.layout, plan.expected);
    document = result.document;
    if (result.conflict) continue;
    const removes = new Set(stored.planLayout(document, workspace, []).removes);
    return { ...document, tiles: document.tiles.filter((tile) => !removes.has(tile.id)),
             revision: document.revision + removes.size };
  }
  throw new Error('never saved');
}

const EMPTY = { revision: 0, tiles: [], layouts: {} };

// A change made in a window, as the page records it.
function change(workspace, apply) {
  const before = { popped: structuredClone(workspace.popped), active: workspace.active, focused: workspace.focused };
  return { change: apply, ids: layout.applyChange(workspace, apply), before };
}

const shape = (workspace) => workspace.tabs.map((tab) => JSON.stringify(stored.geometryOf({ tabs: [tab] }).tabs[0].root));

test('three tabs of split tiles, views and a paired device come back from the stored document as they were', () => {
  let document = EMPTY;
  const page = stored.workspaceFromDocument(document);
  const steps = [
    (ws) => layout.openSession(ws, A),
    (ws) => layout.splitTile(ws, ws.focused, 'column', B),
    (ws) => layout.setRatio(ws, layout.activeTab(ws).root, 0.3),
    (ws) => layout.addTab(ws, C),
    (ws) => { layout.splitTile(ws, ws.focused, 'row').view = { type: 'resources', scope: { kind: 'global' } }; },
    (ws) => { layout.splitTile(ws, ws.focused, 'row').view = { type: 'vault', scope: { kind: 'global' }, params: { x: 1 } }; },
    (ws) => { const tab = layout.addTab(ws, D); tab.root.device = 'pixel-7'; },
    (ws) => layout.splitTile(ws, ws.focused, 'row'),
  ];
  for (const apply of steps) document = save(document, change(page, apply));
  const back = stored.workspaceFromDocument(document);
  assert.deepEqual(shape(back), shape(page));
  assert.equal(back.tabs.length, 3);
  assert.deepEqual(back.tabs.map((tab) => tab.id), page.tabs.map((tab) => tab.id));
  assert.equal(back.active, back.tabs[0].id); // a fresh page starts on the first tab
  // The store keeps the session tiles as "terminal" and the view of its own type; not the
  // view outside its list, nor the empty tile.
  assert.deepEqual(document.tiles.map((tile) => tile.type).sort(), ['resources', 'terminal', 'terminal', 'terminal', 'terminal']);
  assert.ok(document.tiles.every((tile) => stored.token(tile.id, 80) && tile.scope.kind === 'global'));
  // The tabs store: one entry a session, the paired device's with its device.
  assert.deepEqual(stored.tabRefs(back), [{ device: 'local', id: A }, { device: 'local', id: B },
    { device: 'local', id: C }, { device: 'pixel-7', id: D }]);
});

test('a stale window applies its change to the current document and loses none of the other\'s', () => {
  const first = stored.workspaceFromDocument(EMPTY);
  let document = save(EMPTY, change(first, (ws) => layout.openSession(ws, A)));
  const windowOne = stored.workspaceFromDocument(document);
  const windowTwo = stored.workspaceFromDocument(document);
  // Window one splits in a second session; window two, still on the older document, adds a tab.
  const one = change(windowOne, (ws) => layout.splitTile(ws, ws.focused, 'row', B));
  const two = change(windowTwo, (ws) => layout.addTab(ws, C));
  const stale = document;
  document = save(document, one);
  const geometry = stored.geometryOf(stored.workspaceAfter(stale, two.before, [two]));
  assert.equal(putLayout(document, geometry, stale.revision).conflict, true);
  document = save(document, two);
  const both = stored.workspaceFromDocument(document);
  assert.deepEqual(layout.allTiles(both).map((tile) => tile.session), [A, B, C]);
  // The tiles keep the ids their window made.
  assert.deepEqual(layout.allTiles(both).map((tile) => tile.id),
                   [...layout.allTiles(windowOne).map((tile) => tile.id), layout.allTiles(windowTwo)[1].id]);
  // Window one, on its older copy, closes the tile it split off: gone, and window two's tab stays.
  const tileOfB = layout.allTiles(windowOne)[1].id;
  const closing = change(windowOne, (ws) => layout.closeTile(ws, tileOfB));
  document = save(document, closing);
  assert.deepEqual(layout.allTiles(stored.workspaceFromDocument(document)).map((tile) => tile.session), [A, C]);
  assert.deepEqual(document.tiles.length, 2);
});

test('a geometry read back skips what does not stand: removed tiles, repeated ids, bad pieces', () => {
  const document = {
    revision: 9,
    tiles: [{ id: 't-1', type: 'terminal', scope: { kind: 'global' } }, { id: 't-3', type: 'terminal', scope: { kind: 'global' } }],
    layouts: { [stored.GEOMETRY_DEVICE]: { tabs: [
      { id: 'tab-1', root: { split: 'row', ratio: 7, children: [{ tile: 't-1', session: A }, { tile: 't-2', session: B }] } },
      { id: 'tab-2', root: { split: 'diagonal', children: [{ tile: 't-3', session: C }, { tile: 't-4' }] } },
      { id: 'tab-3', root: { split: 'column', ratio: 0.25, children: [{ tile: 't-3', session: C }, { tile: 't-5' }] } },
      { id: 'tab 4', root: { tile: 't-6' } },
      { id: 'tab-5', root: { tile: 't-7', session: '../../x', view: { type: 'code' } } },
    ], noticed: ['a', 3] } },
  };
  const workspace = stored.workspaceFromDocument(document);
  // t-2 is no longer a stored tile (another window removed it): its split gives way to t-1.
  assert.deepEqual(workspace.tabs.map((tab) => tab.id), ['tab-1', 'tab-3', 'tab-5']);
  assert.deepEqual(workspace.tabs[0].root, { kind: 'tile', id: 't-1', session: A });
  assert.deepEqual(workspace.tabs[1].root.children.map((tile) => [tile.id, tile.session]), [['t-3', C], ['t-5', null]]);
  assert.equal(workspace.tabs[1].root.ratio, 0.25);
  assert.deepEqual(workspace.tabs[2].root, { kind: 'tile', id: 't-7', session: null });
  assert.deepEqual(stored.noticedIn(document), ['a']);
  for (const damaged of [null, {}, { revision: 1, tiles: 'x', layouts: { local: [1] } }]) {
    const fresh = stored.workspaceFromDocument(damaged);
    assert.equal(fresh.tabs.length, 1);
    assert.ok(layout.isEmpty(fresh.tabs[0].root));
  }
});

test('the tabs store follows the sessions shown: each once, windows of their own included, closes first', () => {
  const ws = layout.emptyWorkspace();
  layout.openSession(ws, A);
  layout.openSession(ws, B);
  const external = layout.addTab(ws, EXTERNAL);
  external.root.device = 'external-lab';
  const before = stored.tabRefs(ws);
  layout.popOut(ws, layout.findSession(ws, B).tile.id, 'qel-tile-b');
  layout.addTab(ws, A);
  assert.deepEqual(stored.tabChanges(before, stored.tabRefs(ws)), []);
  layout.closeTab(ws, external.id);
  layout.openSession(ws, C);
  assert.deepEqual(stored.tabChanges(before, stored.tabRefs(ws)), [
    { action: 'close', device: 'external-lab', id: EXTERNAL }, { action: 'open', device: 'local', id: C }]);
  assert.ok(stored.validTabRef('external-lab', EXTERNAL));
  assert.ok(!stored.validTabRef('external-lab', A));
  assert.ok(!stored.validTabRef('External-lab', EXTERNAL));
  assert.ok(!stored.validTabRef('a'.repeat(33), A));
});

test('sessions of the tabs list that no tile shows get a tab each; the shared view drops what the list lost', () => {
  const ws = layout.emptyWorkspace();
  const refs = [{ device: 'local', id: A }, { device: 'pixel-7', id: B }, { device: 'local', id: 'nope' }];
  assert.equal(stored.placeTabs(ws, refs), 2);
  assert.deepEqual(ws.tabs.map((tab) => [tab.root.session, tab.root.device]), [[A, undefined], [B, 'pixel-7']]);
  assert.equal(ws.active, ws.tabs[0].id);
  assert.equal(stored.placeTabs(ws, refs), 0);
  const split = layout.splitTile(ws, ws.tabs[0].root.id, 'row', C);
  ws.popped.push({ name: 'qel-tile-d', session: D });
  stored.dropUnlisted(ws, [{ device: 'local', id: A }, { device: 'local', id: D }]);
  assert.deepEqual(layout.allTiles(ws).map((tile) => tile.session), [A, null]);
  assert.equal(layout.findTile(ws, split.id), null);
  assert.deepEqual(ws.popped.map((entry) => entry.session), [D]);
});

test('a change applied again makes the same ids; the store\'s plan puts and removes only what differs', () => {
  const ws = layout.emptyWorkspace();
  const apply = (workspace) => layout.splitTile(workspace, workspace.tabs[0].root.id, 'row', A);
  const ids = layout.applyChange(ws, apply);
  assert.equal(ids.length, 1);
  const again = structuredClone({ ...ws, tabs: [{ ...ws.tabs[0], root: ws.tabs[0].root.children[0] }] });
  assert.deepEqual(layout.applyChange(again, apply, ids), ids);
  assert.equal(layout.allTiles(again)[1].id, ids[0]);
  const document = { revision: 4, tiles: [{ id: 'gone', type: 'code', scope: { kind: 'global' } },
                                          { id: ids[0], type: 'code', scope: { kind: 'global' }, extra: 1 }], layouts: {} };
  const plan = stored.planLayout(document, ws, ['x']);
  assert.deepEqual(plan.removes, ['gone']);
  assert.deepEqual(plan.puts, [{ id: ids[0], type: 'terminal', scope: { kind: 'global' } }]);
  assert.equal(plan.expected, 4);
  assert.deepEqual(plan.layout.noticed, ['x']);
  assert.ok(stored.sameJson({ b: [1, { d: 1, c: 2 }], a: null }, { a: null, b: [1, { c: 2, d: 1 }] }));
  assert.ok(!stored.sameJson({ b: [1, 2] }, { b: [2, 1] }));
});

test('set-aside files: the tabs store\'s quarantined names and the layout\'s recovered one', () => {
  assert.deepEqual(stored.setAsideNames({ quarantined: ['workspace-tabs.corrupt-2.json', 4] },
                                        { recovered: { preserved_as: 'workspace-layout.json.unreadable-1-2' } }),
                   ['workspace-tabs.corrupt-2.json', 'workspace-layout.json.unreadable-1-2']);
  assert.deepEqual(stored.setAsideNames({ revision: 1, tabs: [] }, { revision: 0, recovered: null }), []);
  assert.match(stored.setAsideText('workspace-tabs.corrupt-2.json'), /tab list .* set aside as workspace-tabs\.corrupt-2\.json/);
  assert.match(stored.setAsideText('workspace-layout.json.unreadable-1-2'), /tile layout/);
});

test('a tab whose one session leaves it (a window of its own, a closed tile) stays, its tile emptied', () => {
  const page = stored.workspaceFromDocument(EMPTY);
  let document = save(EMPTY, change(page, (ws) => layout.openSession(ws, A)));
  document = save(document, change(page, (ws) => layout.addTab(ws, B)));
  const tileOfB = page.focused;
  document = save(document, change(page, (ws) => layout.popOut(ws, tileOfB, 'qel-tile-b')));
  document = save(document, change(page, (ws) => layout.closeTile(ws, layout.findSession(ws, A).tile.id)));
  const back = stored.workspaceFromDocument(document);
  assert.deepEqual(back.tabs.map((tab) => [tab.id, tab.root.id, tab.root.session]),
                   page.tabs.map((tab) => [tab.id, tab.root.id, null]));
  assert.deepEqual(document.tiles, []);
  assert.deepEqual(stored.tabRefs(page), [{ device: 'local', id: B }]); // its window still shows it
});
