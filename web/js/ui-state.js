// The interface state that the service keeps in ui-state.json, and the view identity of this
// page. Each page is a viewer of its own, with its own view id, which a reload of the page keeps
// (the page holds it for as long as it lives); so a reloaded page may take back a lease that it
// held itself, and two browsers are two viewers. The "typing" map records the ids given out,
// with their kind; the application, one window of its kind, keeps the id recorded for it.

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

// The view id for this page: the one it kept (`kept`, from before a reload), else for the
// application the one recorded for its kind, else a new one made from the given random bytes.
// Returns the id and the typing map to store (changed only when it gained the id).
export function viewIdentity(kind, typing, randomBytes, kept = null) {
  if (isViewId(kept) && kept.startsWith(`${kind}-`)) {
    if (typing[kept] === kind) return { view: kept, typing, changed: false };
    return { view: kept, typing: recordView(typing, kept, kind), changed: true };
  }
  for (const [view, recorded] of Object.entries(typing)) {
    if (kind === 'app' && recorded === kind && isViewId(view)) return { view, typing, changed: false };
  }
  const hex = Array.from(randomBytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  const view = `${kind}-${hex}`;
  return { view, typing: recordView(typing, view, kind), changed: true };
}

// The map holds at most 64 ids.
function recordView(typing, view, kind) {
  const others = Object.entries(typing).filter(([key]) => key !== view).slice(-63);
  return { ...Object.fromEntries(others), [view]: kind };
}
