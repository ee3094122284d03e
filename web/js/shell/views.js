// The kinds of tile that show a view of the workspace rather than a terminal (resources, code,
// a room's river, ...). Each view module registers its kind once; the workspace mounts it into a
// tile's body and disposes of it when the tile goes.
//
// A kind is {title(scope, params) -> text, mount(element, {scope, params, shell}) -> handle},
// where the handle has dispose() and may have fit() (the tile changed size) and title() (the
// tile head's text now). `type` is one of the layout store's tile types; `scope` is
// {kind: 'global'} or {kind: 'room', room}.

const kinds = new Map();

export function registerView(type, kind) {
  kinds.set(type, kind);
}

export function viewKind(type) {
  return kinds.get(type) || null;
}

export function viewTitle(view) {
  const kind = kinds.get(view.type);
  return kind ? kind.title(view.scope, view.params || {}) : view.type;
}

// Two views are the same tile when their type, scope and params match.
export function sameView(a, b) {
  return a.type === b.type && JSON.stringify(a.scope) === JSON.stringify(b.scope) &&
    JSON.stringify(a.params || {}) === JSON.stringify(b.params || {});
}
