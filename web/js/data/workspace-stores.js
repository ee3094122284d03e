// The service's two stores of the workspace: the tabs store (GET/POST /api/workspace-tabs), one
// entry a session that the workspace shows, and the layout store (GET/POST
// /api/workspace-layout), the tiles and each device's geometry. Each call answers
// {ok, status, value} or {ok: false, status, message}; a stale geometry answers 409 with the
// current document as `value`.

export const OWNER_REQUIRED = 'Owner workspace required';

export class WorkspaceStores {
  constructor(api) {
    this.api = api;
  }

  tabs() {
    return this.api.call('GET', '/api/workspace-tabs');
  }

  // One change: {action: 'open'|'close', device, id}.
  changeTab(change) {
    return this.api.call('POST', '/api/workspace-tabs', { action: change.action, device: change.device, id: change.id });
  }

  async layout() {
    return conflictAware(await this.api.call('GET', '/api/workspace-layout'));
  }

  async putTile(tile) {
    return conflictAware(await this.api.call('POST', '/api/workspace-layout', { action: 'put_tile', tile }));
  }

  async removeTile(id) {
    return conflictAware(await this.api.call('POST', '/api/workspace-layout', { action: 'remove_tile', id }));
  }

  async putLayout(device, layout, expectedRevision) {
    return conflictAware(await this.api.call('POST', '/api/workspace-layout',
                                             { action: 'put_layout', device, layout, expected_revision: expectedRevision }));
  }
}

// The shared view: the layout store is the owner's alone.
export function ownerRequired(result) {
  return !result.ok && result.status === 403 && result.message === OWNER_REQUIRED;
}

// A 409 carries the current document, as JSON, in place of an error text.
function conflictAware(result) {
  if (result.ok || result.status !== 409) return result;
  try {
    return { ok: false, status: 409, value: JSON.parse(result.message), message: 'conflict' };
  } catch {
    return result;
  }
}
