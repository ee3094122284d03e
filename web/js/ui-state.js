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

// The map holds at most 64 ids. The service keeps it in the order of its keys, which says
// nothing of their age; the application's id, which it takes again at every start, is never the
// one that goes.
const TYPING_LIMIT = 64;

function recordView(typing, view, kind) {
  return { ...withinLimit(typing, TYPING_LIMIT - 1, view), [view]: kind };
}

function withinLimit(typing, limit, keep = null) {
  const entries = Object.entries(typing).filter(([key]) => key !== keep);
  while (entries.length > limit) {
    const browser = entries.findIndex(([, kind]) => kind !== 'app');
    entries.splice(browser === -1 ? 0 : browser, 1);
  }
  return Object.fromEntries(entries);
}

// What this page changed in the interface state since `base` (what it last read or saved): only
// these go over what the service holds now, so that one window's save does not put back what
// another changed meanwhile.
export function uiStateChanges(base, mine) {
  const changes = {};
  for (const key of ['last_session', 'last_device', 'activity_open', 'activity_width']) {
    if (base[key] !== mine[key]) changes[key] = mine[key];
  }
  const typing = {};
  for (const [view, kind] of Object.entries(mine.typing)) {
    if (base.typing[view] !== kind) typing[view] = kind;
  }
  for (const view of Object.keys(base.typing)) {
    if (!(view in mine.typing)) typing[view] = null;
  }
  if (Object.keys(typing).length) changes.typing = typing;
  return changes;
}

// The state the service holds (`current`) with this page's `changes` made to it; `view` is this
// page's id, which stays in the typing map whatever else must go.
export function withUiChanges(current, changes, view = null) {
  const { typing: typingChanges, ...members } = changes;
  const state = { ...current, ...members, typing: { ...current.typing } };
  for (const [key, kind] of Object.entries(typingChanges || {})) {
    if (kind === null) delete state.typing[key];
    else state.typing[key] = kind;
  }
  const own = view && state.typing[view];
  state.typing = withinLimit(state.typing, own ? TYPING_LIMIT - 1 : TYPING_LIMIT, own ? view : null);
  if (own) state.typing[view] = own;
  return state;
}
