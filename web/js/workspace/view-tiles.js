// Tiles that show a view (vault, resources, ...) in place of a terminal.
import * as layout from '../layout.js';
import { h } from '../tile-view.js';
import { viewKind, sameView } from '../shell/views.js';

export class ViewTiles {
  openView(type, scope = { kind: 'global' }, params = {}) {
    const room = this.roomBeside({ view: { type } });
    const tile = this.change((workspace) => layout.openView(workspace, { type, scope, params }, sameView, room));
    this.render();
    this.focusTile(tile.id);
  }

  // A view keeps one host element for its life; each render moves it into the tile's new body.
  placeView(tile, body) {
    let shown = this.views.get(tile.id);
    if (!shown) {
      const host = h('div', { class: 'view-host', 'data-view': tile.view.type });
      const kind = viewKind(tile.view.type);
      shown = { view: tile.view, host, handle: null };
      this.views.set(tile.id, shown);
      if (kind) {
        shown.handle = kind.mount(host, { scope: tile.view.scope, params: tile.view.params || {}, shell: this.shell() });
      } else {
        host.append(h('div', { class: 'empty-tile' }, `This view (${tile.view.type}) is not available here`));
      }
    }
    if (body && shown.host.parentElement !== body) body.replaceChildren(shown.host);
    shown.handle?.fit?.();
  }

  disposeView(tileId) {
    this.views.get(tileId)?.handle?.dispose?.();
    this.views.delete(tileId);
  }
}
