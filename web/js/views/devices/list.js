// A sidebar list of places (paired devices, external hosts), fetched anew every while: one
// fetch at a time; shown as its failure, a line when it is empty, or its entries, and redrawn
// only when what it shows changed, so that a refresh keeps the keyboard's place in it. The
// tiles' titles follow a redrawn list.
//
// A list gives `load()` (fetches, sets `failed` or its data), `signature()` (what it shows),
// `entries()` (its elements) and `empty` (the line for no entries).
export class PlaceList {
  constructor(body, shell) {
    this.body = body;
    this.shell = shell;
    this.h = shell.h;
    this.failed = null;
    this.shown = '';
  }

  start(everyMs) {
    this.refresh();
    setInterval(() => this.refresh(), everyMs);
  }

  async refresh() {
    if (this.refreshing) return;
    this.refreshing = true;
    try {
      await this.load();
      this.render();
    } finally {
      this.refreshing = false;
    }
  }

  render() {
    const signature = JSON.stringify([this.failed, this.signature()]);
    if (signature === this.shown) return;
    this.shown = signature;
    const { h } = this;
    if (this.failed) {
      this.body.replaceChildren(h('div', { class: 'remote-note error' }, this.failed));
      return;
    }
    const entries = this.entries();
    if (entries.length === 0) {
      this.body.replaceChildren(h('div', { class: 'remote-note' }, this.empty));
      return;
    }
    this.body.replaceChildren(h('ul', { class: 'remote-list' }, ...entries));
    this.shell.renderTiles();
  }
}
