// Tabs of split tiles: drawing them, their heads and choosers, the dividers, and the terminals
// that live in them.
import { TerminalTile } from '../terminal-tile.js';
import * as layout from '../layout.js';
import { sessionTitle } from '../session-names.js';
import { renderTileHead, renderNotices, h } from '../tile-view.js';
import { viewTitle, sameView } from '../shell/views.js';
import { tileActions } from '../shell/tile-actions.js';
import { remoteTerminal, remoteTitle, markRemoteTile } from '../views/devices/tiles.js';
import { NO_ROOM } from './tile-room.js';

const $ = (id) => document.getElementById(id);

export class TabsAndTiles {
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
    this.keepRoom(container, active.root);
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

  // A tab is named after the first thing it shows, and counts the rest.
  tabLabel(tab, index) {
    const tiles = layout.tiles(tab.root).filter((tile) => !layout.isEmpty(tile));
    const first = tiles[0] && (tiles[0].view ? { name: viewTitle(tiles[0].view) }
      : tiles[0].device ? { name: remoteTitle(tiles[0]) } : this.sessions.get(tiles[0].session));
    const name = first ? (first.name && !first.session ? first.name : sessionTitle(first)) : `Tab ${index + 1}`;
    return tiles.length > 1 ? `${name} +${tiles.length - 1}` : name;
  }

  // The tabs' names follow their tiles' titles (a device's name heard after the tabs were drawn).
  renderTabLabels() {
    this.layout.tabs.forEach((tab, index) => {
      const label = $('tabs').querySelector(`.tab[data-tab="${CSS.escape(tab.id)}"] .tab-label`);
      const text = this.tabLabel(tab, index);
      if (label && label.textContent !== text) label.textContent = text;
    });
  }

  // The tabs are a tab list: the selected one takes the focus in the page's order, the arrow
  // keys (and Home and End) select another, Enter or Space hands the keyboard to its tile.
  renderTabs() {
    const tabs = $('tabs');
    tabs.setAttribute('role', 'tablist');
    tabs.setAttribute('aria-label', 'Tabs');
    const hadFocus = tabs.contains(document.activeElement);
    tabs.replaceChildren(...this.layout.tabs.map((tab, index) => {
      const label = this.tabLabel(tab, index);
      const selected = tab.id === this.layout.active;
      const node = h('div', { class: `tab${selected ? ' active' : ''}`, 'data-tab': tab.id, role: 'tab',
                              'aria-selected': String(selected), tabindex: selected ? '0' : '-1' },
        h('span', { class: 'tab-label' }, label),
        h('button', { class: 'close', type: 'button', title: 'Close tab', 'aria-label': `Close ${label}`,
                      tabindex: selected ? '0' : '-1',
                      onclick: (event) => { event.stopPropagation(); this.closeTab(tab.id); } }, '×'));
      node.addEventListener('click', () => {
        layout.selectTab(this.layout, tab.id);
        this.render();
        this.giveKeyboard();
      });
      node.addEventListener('keydown', (event) => this.tabKey(event, index));
      return node;
    }));
    if (hadFocus) tabs.querySelector('[aria-selected="true"]')?.focus();
    // The tab shown is in sight (a new one at the end of a long row).
    $('tabs').querySelector('.tab.active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  tabKey(event, index) {
    if (event.target !== event.currentTarget) return; // the tab's close button keeps its keys
    const count = this.layout.tabs.length;
    const to = { ArrowRight: index + 1, ArrowLeft: index - 1 + count, Home: 0, End: count - 1 }[event.key];
    if (to !== undefined) {
      event.preventDefault();
      layout.selectTab(this.layout, this.layout.tabs[to % count].id);
      this.render();
      $('tabs').querySelector('[aria-selected="true"]')?.focus();
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      this.focusTileKeyboard();
    }
  }

  closeTab(tabId) {
    this.change((workspace) => layout.closeTab(workspace, tabId));
    this.render();
  }

  renderNode(node) {
    if (node.kind === 'split') {
      const split = h('div', { class: `split ${node.direction}` });
      const [first, second] = node.children.map((child) => {
        const least = this.leastOfNode(child);
        return h('div', { class: 'pane', style: `min-width:${least.width}px;min-height:${least.height}px` },
                 this.renderNode(child));
      });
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

  renderTitles() {
    for (const tile of layout.allTiles(this.layout)) this.renderTile(tile.id);
    this.renderTabLabels();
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

  // A split that would leave a tile too small for a terminal is refused, with the reason.
  split(tileId, direction) {
    const tile = layout.findTile(this.layout, tileId)?.tile;
    if (!tile || !this.fitsBeside(tile, null, direction)) {
      this.status(`Not split: ${NO_ROOM}`, true);
      return;
    }
    this.change((workspace) => layout.splitTile(workspace, tileId, direction));
    this.render();
  }

  closeTile(tileId) {
    this.disposeTerminal(tileId);
    this.disposeView(tileId);
    this.change((workspace) => layout.closeTile(workspace, tileId));
    this.render();
  }

  fitAll() {
    const root = $('workspace').querySelector('.tab-root');
    if (root) this.keepRoom(root, layout.activeTab(this.layout).root);
    for (const terminal of this.terminals.values()) terminal.fit();
    for (const shown of this.views.values()) shown.handle?.fit?.();
  }
}
