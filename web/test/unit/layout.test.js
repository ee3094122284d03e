import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as layout from '../../js/layout.js';
import { readUiState, viewIdentity, isViewId, uiStateChanges, withUiChanges } from '../../js/ui-state.js';

const A = 'a'.repeat(32);
const B = 'b'.repeat(32);
const C = 'c'.repeat(32);

test('sessions fill the empty tile, then split beside the focused one; a session shows once', () => {
  const ws = layout.emptyWorkspace();
  const first = layout.openSession(ws, A);
  const second = layout.openSession(ws, B);
  assert.notEqual(first.id, second.id);
  assert.equal(layout.activeTab(ws).root.kind, 'split');
  assert.equal(ws.focused, second.id);
  assert.equal(layout.openSession(ws, A).id, first.id);
  assert.equal(ws.focused, first.id);
  assert.deepEqual(layout.allTiles(ws).map((t) => t.session), [A, B]);
});

test('closing tiles collapses splits; the last tile of a tab stays, emptied', () => {
  const ws = layout.emptyWorkspace();
  const a = layout.openSession(ws, A);
  const b = layout.splitTile(ws, a.id, 'column', B);
  const c = layout.splitTile(ws, b.id, 'row', C);
  layout.closeTile(ws, b.id);
  assert.deepEqual(layout.allTiles(ws).map((t) => t.session), [A, C]);
  layout.closeTile(ws, c.id);
  assert.equal(layout.activeTab(ws).root, a);
  layout.closeTile(ws, a.id);
  assert.equal(a.session, null);
});

test('tabs: a new tab is active; closing the last one leaves a fresh tab', () => {
  const ws = layout.emptyWorkspace();
  layout.openSession(ws, A);
  const second = layout.addTab(ws);
  layout.openSession(ws, B);
  assert.equal(ws.active, second.id);
  assert.deepEqual(layout.closeTab(ws, second.id).map((t) => t.session), [B]);
  assert.equal(layout.activeTab(ws).root.session, A);
  layout.closeTab(ws, ws.active);
  assert.equal(ws.tabs.length, 1);
  assert.equal(layout.activeTab(ws).root.session, null);
});

test('a popped-out tile docks back by its name; an unknown name changes nothing', () => {
  const ws = layout.emptyWorkspace();
  const a = layout.openSession(ws, A);
  layout.openSession(ws, B);
  const b = layout.focusedTile(ws);
  assert.deepEqual(layout.popOut(ws, a.id, 'tile-1'),
                   { name: 'tile-1', session: A, place: { beside: b.id, direction: 'row', ratio: 0.5, first: true } });
  assert.deepEqual(layout.allTiles(ws).map((t) => t.session), [B]);
  assert.equal(layout.dock(ws, 'tile-2'), null);
  assert.equal(layout.dock(ws, 'tile-1').session, A);
  assert.equal(layout.dock(ws, 'tile-1'), null);
  assert.deepEqual(ws.popped, []);
});

test('a popped-out tile comes back where it stood, at its ratio, beside all that stood beside it', () => {
  const C = 'c'.repeat(32);
  const ws = layout.emptyWorkspace();
  layout.openSession(ws, A);
  const b = layout.openSession(ws, B);
  layout.splitTile(ws, b.id, 'column', C);
  // A | (B over C), A's side at 0.3; then A goes out and comes back after the focus moved on.
  const root = layout.activeTab(ws).root;
  layout.setRatio(ws, root, 0.3);
  const a = layout.allTiles(ws)[0];
  layout.popOut(ws, a.id, 'tile-a');
  layout.focus(ws, b.id);
  const back = layout.dock(ws, 'tile-a');
  const restored = layout.activeTab(ws).root;
  assert.deepEqual([restored.direction, restored.ratio, restored.children[0], restored.children[1].direction],
                   ['row', 0.3, back, 'column']);
  assert.deepEqual(layout.allTiles(ws).map((t) => t.session), [A, B, C]);
  assert.equal(ws.focused, back.id);
  // Where what stood beside it is gone, it opens as a session does; and a tab's only tile had no place.
  const lone = layout.emptyWorkspace();
  const only = layout.openSession(lone, A);
  assert.equal(layout.popOut(lone, only.id, 'w').place, undefined);
  assert.equal(layout.dock(lone, 'w').session, A);
});

test('a saved workspace is restored; a damaged one gives a fresh workspace', () => {
  const ws = layout.emptyWorkspace();
  layout.openSession(ws, A);
  layout.openSession(ws, B);
  const restored = layout.restoreWorkspace(JSON.stringify(ws));
  assert.deepEqual(layout.allTiles(restored).map((t) => t.session), [A, B]);
  for (const text of ['', '{', '{"tabs":[]}', JSON.stringify({ ...ws, tabs: [{ id: 'x', root: { kind: 'tile', id: 't', session: '../x' } }] })]) {
    assert.deepEqual(layout.allTiles(layout.restoreWorkspace(text)).map((t) => t.session), [null]);
  }
});

test('a session elsewhere is its own tile, named by its device; it survives a reload, is not popped out, and a local stop leaves it', () => {
  const ws = layout.emptyWorkspace();
  const local = layout.openSession(ws, A);
  const peer = layout.openSession(ws, A, 'peer');
  const external = layout.openSession(ws, 's_0123456789abcdef0123456789abcdef', 'external-lab');
  assert.equal(new Set([local.id, peer.id, external.id]).size, 3);
  assert.equal(local.device, undefined);
  assert.equal(peer.device, 'peer');
  assert.equal(layout.deviceOf(local), 'local');
  assert.equal(layout.openSession(ws, A, 'peer').id, peer.id);
  assert.equal(layout.findSession(ws, A).tile.id, local.id);
  assert.deepEqual(layout.restoreWorkspace(JSON.stringify(ws)), ws);
  assert.equal(layout.popOut(ws, peer.id, 'window'), null);
  layout.forgetSession(ws, A);
  assert.deepEqual(layout.allTiles(ws).map((t) => [t.device, t.session]),
                   [['peer', A], ['external-lab', 's_0123456789abcdef0123456789abcdef']]);
  for (const [device, session] of [['local', A], ['Peer', A], ['peer', 's_x'], ['external-lab', 'short'],
                                   ['external-lab', 'bad id with spaces']]) {
    const saved = layout.emptyWorkspace();
    Object.assign(layout.activeTab(saved).root, { session, device });
    assert.equal(layout.restoreWorkspace(JSON.stringify(saved)).tabs[0].root.session, null, `${device} ${session}`);
  }
  const closed = layout.emptyWorkspace();
  layout.closeTile(closed, layout.openSession(closed, B, 'peer').id);
  assert.ok(layout.isEmpty(layout.activeTab(closed).root));
  assert.equal(layout.activeTab(closed).root.device, undefined);
});

test('interface state: only what the service accepts is kept', () => {
  const state = readUiState({ last_session: A, last_device: 'bad/x', activity_open: 1,
                              activity_width: 199, typing: { 'view-1234': 'app', x: 'cli' } });
  assert.deepEqual(state, { last_session: A, last_device: null, activity_open: false,
                            activity_width: null, typing: { 'view-1234': 'app' } });
  assert.deepEqual(readUiState(null).typing, {});
});

test('the view id is kept per kind and made anew for a kind without one', () => {
  const made = viewIdentity('browser', { 'app-1234abcd': 'app' }, new Uint8Array([1, 2, 255, 16]));
  assert.equal(made.view, 'browser-0102ff10');
  assert.ok(isViewId(made.view));
  assert.equal(made.changed, true);
  assert.deepEqual(made.typing, { 'app-1234abcd': 'app', 'browser-0102ff10': 'browser' });
  const kept = viewIdentity('app', made.typing, new Uint8Array(8));
  assert.deepEqual([kept.view, kept.changed], ['app-1234abcd', false]);
});

test('a new tile goes where it costs no tile its room: empty tile, beside, below, else a new tab', () => {
  const view = { type: 'vault', scope: { kind: 'global' } };
  const same = (a, b) => a.type === b.type;
  // room(tile, direction) answers from this table of what fits beside the focused tile.
  const cases = [
    { name: 'room to the right', fits: { row: true, column: true }, root: 'split', direction: 'row', tabs: 1 },
    { name: 'room only below', fits: { row: false, column: true }, root: 'split', direction: 'column', tabs: 1 },
    { name: 'no room', fits: { row: false, column: false }, root: 'tile', direction: null, tabs: 2 },
  ];
  for (const { name, fits, root, direction, tabs } of cases) {
    for (const open of [(ws, room) => layout.openSession(ws, B, 'local', room),
                        (ws, room) => layout.openView(ws, view, same, room)]) {
      const ws = layout.emptyWorkspace();
      const first = layout.openSession(ws, A);
      const asked = [];
      const tile = open(ws, (target, way) => { asked.push(target.id); return fits[way]; });
      assert.ok(asked.every((id) => id === first.id), name);
      assert.equal(ws.tabs.length, tabs, name);
      const shown = layout.activeTab(ws).root;
      assert.equal(shown.kind, root, name);
      if (direction) assert.equal(shown.direction, direction, name);
      assert.equal(ws.focused, tile.id, name);
      assert.equal(layout.focusedTile(ws), tile, name);
    }
  }
  // An empty tile of the tab is taken before any split, and asks nothing.
  const ws = layout.emptyWorkspace();
  const a = layout.openSession(ws, A);
  const empty = layout.splitTile(ws, a.id, 'row');
  layout.focus(ws, a.id);
  const tile = layout.openView(ws, view, same, () => assert.fail('no split is asked for'));
  assert.equal(tile, empty);
  assert.equal(ws.focused, empty.id);
});

test('the least size of tiles adds up along a split and takes the larger across it', () => {
  const ws = layout.emptyWorkspace();
  const a = layout.openSession(ws, A);
  const b = layout.splitTile(ws, a.id, 'row', B);
  layout.splitTile(ws, b.id, 'column', C);
  const least = (tile) => (tile.session === A ? { width: 300, height: 100 } : { width: 200, height: 150 });
  assert.deepEqual(layout.leastSize(layout.activeTab(ws).root, least),
                   { width: 300 + layout.DIVIDER + 200, height: 150 + layout.DIVIDER + 150 });
});

test('a full typing map gives up a browser id for a new one, never the application\'s', () => {
  const full = { 'app-00000000': 'app' };
  for (let i = 0; i < 63; i++) full[`browser-${String(i).padStart(8, '0')}`] = 'browser';
  const made = viewIdentity('browser', full, new Uint8Array([255, 255, 255, 255]));
  assert.equal(Object.keys(made.typing).length, 64);
  assert.equal(made.typing['app-00000000'], 'app');
  assert.equal(made.typing['browser-ffffffff'], 'browser');
  // Merged over what the service holds, the page's own id stays as well.
  const merged = withUiChanges(readUiState({ typing: full }), { typing: { 'browser-ffffffff': 'browser' } }, 'browser-ffffffff');
  assert.equal(Object.keys(merged.typing).length, 64);
  assert.deepEqual([merged.typing['app-00000000'], merged.typing['browser-ffffffff']], ['app', 'browser']);
});

test('a window saves what it changed over what another window saved meanwhile', () => {
  const loaded = readUiState({ activity_width: 300, typing: { 'app-1234abcd': 'app' } });
  // This window opened the panel and took an id; the other meanwhile widened the panel, took its
  // own id and showed a session.
  const mine = { ...loaded, activity_open: true, typing: { ...loaded.typing, 'browser-aaaaaaaa': 'browser' } };
  const theirs = { ...loaded, activity_width: 640, last_session: A, last_device: 'local',
                   typing: { ...loaded.typing, 'browser-bbbbbbbb': 'browser' } };
  const changes = uiStateChanges(loaded, mine);
  assert.deepEqual(changes, { activity_open: true, typing: { 'browser-aaaaaaaa': 'browser' } });
  assert.deepEqual(withUiChanges(theirs, changes, 'browser-aaaaaaaa'), {
    last_session: A, last_device: 'local', activity_open: true, activity_width: 640,
    typing: { 'app-1234abcd': 'app', 'browser-bbbbbbbb': 'browser', 'browser-aaaaaaaa': 'browser' } });
  // A member set back to what was loaded is a change too, and an id taken out goes.
  const back = uiStateChanges(theirs, { ...theirs, last_session: null, typing: { 'app-1234abcd': 'app' } });
  assert.deepEqual(back, { last_session: null, typing: { 'browser-bbbbbbbb': null } });
  assert.deepEqual(withUiChanges(theirs, back).typing, { 'app-1234abcd': 'app' });
  assert.deepEqual(uiStateChanges(loaded, loaded), {});
});
