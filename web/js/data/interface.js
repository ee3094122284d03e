// What the person sees, for programs outside the service (POST /api/view-snapshot), and what
// such programs ask the page to show (GET /api/view-actions, each action handed over once).
//
// An action is one of (the README lists them for their writers):
//   session:<session id>            show this machine's session: focus its tile, else open one
//   session:<device>:<session id>   the same for a session of a paired device or an external host
//   tab:<n>                         switch to the n-th tab, 1 being the first

export const SNAPSHOT_SCHEMA = 'qel.view-snapshot.v1';

const SESSION = /^[0-9a-fA-F]{32}$/;
const EXTERNAL_SESSION = /^s_[0-9a-fA-F]{32}$/;
const DEVICE = /^[A-Za-z0-9-]{1,32}$/;

export function postSnapshot(api, snapshot) {
  return api.call('POST', '/api/view-snapshot', snapshot);
}

export function collectActions(api) {
  return api.call('GET', '/api/view-actions');
}

// {kind: 'session', device, session} or {kind: 'tab', index} (0 for the first), or null for a
// text that is no action.
export function parseAction(text) {
  if (typeof text !== 'string') return null;
  const parts = text.split(':');
  if (parts[0] === 'session' && (parts.length === 2 || parts.length === 3)) {
    const device = parts.length === 3 ? parts[1] : 'local';
    const session = parts[parts.length - 1];
    if (!DEVICE.test(device)) return null;
    const valid = device.startsWith('external-') ? EXTERNAL_SESSION.test(session) : SESSION.test(session);
    return valid ? { kind: 'session', device, session } : null;
  }
  if (parts[0] === 'tab' && parts.length === 2 && /^[1-9][0-9]{0,3}$/.test(parts[1])) {
    return { kind: 'tab', index: Number(parts[1]) - 1 };
  }
  return null;
}
