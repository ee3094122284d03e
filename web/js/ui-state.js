// The interface state that the service keeps in ui-state.json, and the view identity of this
// page: the "typing" map remembers, per kind of view, the view id this workspace types as, so
// that a reloaded page keeps its id and may take back a lease that it held itself.

const IDENTIFIER = /^[A-Za-z0-9_-]+$/;
const VIEW_KINDS = ['app', 'browser', 'phone'];

export function defaultUiState() {
  return { last_session: null, last_device: null, activity_open: false, activity_width: null,
           typing: {} };
}

export function isIdentifier(text, maxBytes) {
  return typeof text === 'string' && text.length <= maxBytes && IDENTIFIER.test(text);
}

// Takes what GET /api/ui-state answered and keeps only what the service would accept back.
export function readUiState(value) {
  const state = defaultUiState();
  if (!value || typeof value !== 'object') return state;
  if (isIdentifier(value.last_session, 64)) state.last_session = value.last_session;
  if (isIdentifier(value.last_device, 32)) state.last_device = value.last_device;
  if (typeof value.activity_open === 'boolean') state.activity_open = value.activity_open;
  if (Number.isInteger(value.activity_width) && value.activity_width >= 200 &&
      value.activity_width <= 1200) {
    state.activity_width = value.activity_width;
  }
  if (value.typing && typeof value.typing === 'object') {
    for (const [key, kind] of Object.entries(value.typing).slice(0, 64)) {
      if (isIdentifier(key, 64) && VIEW_KINDS.includes(kind)) state.typing[key] = kind;
    }
  }
  return state;
}

// A view id is 8 to 64 letters, digits or "-".
export function isViewId(text) {
  return typeof text === 'string' && /^[A-Za-z0-9-]{8,64}$/.test(text);
}

// The view id for this page: the one recorded for its kind, else a new one made from the
// given random bytes. Returns the id and the typing map to store (changed only for a new id).
export function viewIdentity(kind, typing, randomBytes) {
  for (const [view, recorded] of Object.entries(typing)) {
    if (recorded === kind && isViewId(view)) return { view, typing, changed: false };
  }
  const hex = Array.from(randomBytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  const view = `${kind}-${hex}`;
  const kept = Object.entries(typing).slice(-63);
  return { view, typing: { ...Object.fromEntries(kept), [view]: kind }, changed: true };
}
