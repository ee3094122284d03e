// The room tiles need: a terminal at least 40 columns by 8 rows, a view less (it wraps its text).
// The tiles keep it whatever the window's size, the dividers or the activity panel (the workspace
// scrolls, the panel narrows or lies over the tiles), and a new tile goes only where both halves
// keep theirs.
import * as layout from '../layout.js';
import { FONT } from '../terminal-tile.js';

export const LEAST_COLUMNS = 40;
export const LEAST_ROWS = 8;
const VIEW_LEAST = { width: 220, height: 140 };
// Around a terminal's cells: the tile's border, head and body padding, the terminal's inset and
// its scroll bar, and a few pixels of rounding.
const TERMINAL_CHROME = { width: 2 + 8 + 8 + 4 + 14 + 8, height: 2 + 30 + 6 + 6 + 4 + 8 };
const WORKSPACE_PADDING = 12;
const PANEL_LEAST = 200; // the activity panel's own least width

const $ = (id) => document.getElementById(id);

export const NO_ROOM = `each tile would be smaller than ${LEAST_COLUMNS} columns by ${LEAST_ROWS} rows`;

export class TileRoom {
  // The size of one cell of a terminal, measured once in the terminal's type.
  cell() {
    if (this.cellSize) return this.cellSize;
    const probe = document.createElement('span');
    probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;line-height:normal;` +
      `font-family:${FONT.family};font-size:${FONT.size}px`;
    probe.textContent = 'W'.repeat(100);
    document.body.append(probe);
    const { width, height } = probe.getBoundingClientRect();
    probe.remove();
    this.cellSize = { width: width / 100 || FONT.size, height: Math.ceil(height * FONT.lineHeight) + 1 || FONT.size * 2 };
    return this.cellSize;
  }

  // The least size of a tile: what a terminal needs (an empty tile is to show one), or a view's.
  leastOf(tile) {
    if (tile?.view) return VIEW_LEAST;
    const cell = this.cell();
    return { width: Math.ceil(LEAST_COLUMNS * cell.width) + TERMINAL_CHROME.width,
             height: Math.ceil(LEAST_ROWS * cell.height) + TERMINAL_CHROME.height };
  }

  leastOfNode(node) {
    return layout.leastSize(node, (tile) => this.leastOf(tile));
  }

  // Whether the shown tile can be split in `direction` so that it and a new tile like `fresh`
  // both keep their least size. Each answer is kept, so that the same change made again on
  // another copy of the workspace places its tile alike.
  roomBeside(fresh = null) {
    const answers = new Map();
    return (tile, direction) => {
      const key = `${tile.id} ${direction}`;
      if (!answers.has(key)) answers.set(key, this.fitsBeside(tile, fresh, direction));
      return answers.get(key);
    };
  }

  fitsBeside(tile, fresh, direction) {
    const element = $('workspace').querySelector(`[data-tile="${tile.id}"]`);
    if (!element) return false;
    const { width, height } = element.getBoundingClientRect();
    const [a, b] = [this.leastOf(tile), this.leastOf(fresh)];
    if (direction === 'row') return (width - layout.DIVIDER) / 2 >= Math.max(a.width, b.width) && height >= Math.max(a.height, b.height);
    return (height - layout.DIVIDER) / 2 >= Math.max(a.height, b.height) && width >= Math.max(a.width, b.width);
  }

  // The active tab keeps its least size: the workspace scrolls rather than squeeze it, and the
  // activity panel takes only the width that is left, or lies over the tiles when that is too little.
  keepRoom(root, node) {
    const least = this.leastOfNode(node);
    root.style.minWidth = `${least.width}px`;
    root.style.minHeight = `${least.height}px`;
    const app = $('app');
    const sidebar = $('sidebar').getBoundingClientRect().width;
    const left = window.innerWidth - sidebar - least.width - WORKSPACE_PADDING;
    app.style.setProperty('--panel-room', `${Math.max(PANEL_LEAST, Math.floor(left))}px`);
    app.classList.toggle('panel-over', left < PANEL_LEAST);
  }
}
