// Files into sessions: picked for a tile, dropped on a tile, or dropped on the application
// window as paths.
import * as layout from '../layout.js';
import { bytesToBase64 } from '../bytes.js';
import { remoteUpload, remoteForward } from '../views/devices/tiles.js';

const UPLOAD_LIMIT = 8388608;

const $ = (id) => document.getElementById(id);

export class Uploads {
  pickFiles(session, device = 'local') {
    this.uploadTarget = { session, device };
    $('file-picker').value = '';
    $('file-picker').click();
  }

  uploadPicked(input) {
    for (const file of input.files) this.upload(this.uploadTarget.session, file, this.uploadTarget.device);
  }

  acceptDrops(element, node) {
    element.addEventListener('dragover', (event) => {
      if (!node.session || !event.dataTransfer?.types.includes('Files')) return;
      event.preventDefault();
      element.classList.add('dragging');
    });
    element.addEventListener('dragleave', () => element.classList.remove('dragging'));
    element.addEventListener('drop', (event) => {
      element.classList.remove('dragging');
      if (!node.session || !event.dataTransfer?.files.length) return;
      event.preventDefault();
      for (const file of event.dataTransfer.files) this.upload(node.session, file, layout.deviceOf(node));
    });
  }

  async upload(session, file, device = 'local') {
    const note = (text) => this.noteForSession(session, text, device);
    if (file.size > UPLOAD_LIMIT) {
      note(`${file.name}: File too large (8 MB max)`);
      return;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    const result = device === 'local' ? await this.api.upload(session, file.name, bytesToBase64(bytes))
      : await remoteUpload(this.api, device, session, file.name, bytesToBase64(bytes));
    note(result.ok ? `Uploaded ${file.name} (${result.value.bytes} bytes) to ${result.value.path}`
                   : `${file.name}: ${result.message}`);
  }

  // The session of the tile at a point of the page (CSS pixels from its top left), if any.
  sessionAt(point) {
    return this.tileAt(point)?.session || null;
  }

  tileAt(point) {
    const element = document.elementFromPoint(point.x, point.y);
    const tileId = element?.closest?.('#workspace [data-tile]')?.dataset.tile;
    return (tileId && layout.findTile(this.layout, tileId)?.tile) || null;
  }

  // Files dropped on the application window arrive as paths on this machine, with the point
  // where they were dropped: they go to the session of the tile there (the focused tile's when
  // no point comes with them).
  async forwardFiles(paths, point) {
    const tile = point ? this.tileAt(point) : layout.focusedTile(this.layout);
    const session = tile?.session;
    if (!session) {
      this.status('Open a session to drop files into it', true);
      return;
    }
    const device = layout.deviceOf(tile);
    for (const path of paths.slice(0, 32)) {
      if (typeof path !== 'string') continue;
      const name = path.split('/').pop();
      const result = device === 'local' ? await this.api.forward(path, session)
        : await remoteForward(this.api, path, device, session);
      this.noteForSession(session, result.ok ? `Sent ${name} to ${result.value.path}` : `${name}: ${result.message}`,
                          device);
    }
  }

  noteForSession(session, text, device = 'local') {
    const found = layout.findSession(this.layout, session, device);
    const terminal = found && this.terminals.get(found.tile.id);
    if (terminal) terminal.note(text);
    else this.status(text);
  }
}
