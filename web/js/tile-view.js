// Small DOM helpers shared by the pages: element building and a tile's head and notices.

export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key.startsWith('on') && typeof value === 'function') element.addEventListener(key.slice(2), value);
    else if (key === 'value') element.value = value;
    else element.setAttribute(key, value);
  }
  for (const child of children) element.append(child);
  return element;
}

// A field in which a session's name is edited: Enter saves it (`save(text)` says whether it was
// kept; a refused name keeps the field), Escape or leaving the field keeps the old name. `done`
// runs once the field is finished with.
export function editName(field, save, done) {
  let open = true;
  const finish = async (keep) => {
    if (!open) return;
    if (keep && !(await save(field.value))) {
      field.focus();
      return;
    }
    if (!open) return;
    open = false;
    done();
  };
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') finish(true);
    if (event.key === 'Escape') finish(false);
  });
  field.addEventListener('blur', () => finish(false));
  field.focus();
  field.select();
}

// What the tile's head says about the terminal: who watches, who types, and its state.
export function presenceText(terminal) {
  if (!terminal) return '';
  const { status, typist } = terminal;
  const parts = [];
  if (status.unavailable) return 'unavailable';
  if (status.presence) {
    parts.push(`${status.presence.viewers} viewing`);
    if (status.presence.holder) parts.push(`typing: ${status.presence.holder}`);
  }
  if (status.follows) parts.push('size follows another view');
  if (typist.state === 'acquiring') parts.push('taking control…');
  return parts.join(' · ');
}

// What each element shows now, so that an unchanged state leaves the element alone: a keystroke
// changes the terminal's state twice on its way, and rebuilding the DOM each time would make the
// browser lay out and draw the page again before the echo can come in.
const shown = new WeakMap();

function changed(element, owner, signature) {
  const last = shown.get(element);
  if (last && last.owner === owner && last.signature === signature) return false;
  shown.set(element, { owner, signature });
  return true;
}

// `owner` is what the buttons act on (their handlers are kept while nothing else changes).
export function renderTileHead(head, { title, terminal, actions, owner }) {
  const signature = JSON.stringify([title, Boolean(terminal?.status.exited), presenceText(terminal),
                                    actions.map(([act, tip, glyph]) => [act, tip, glyph])]);
  if (!changed(head, owner ?? terminal, signature)) return;
  const badge = terminal?.status.exited ? h('span', { class: 'badge exited' }, 'exited') : '';
  const button = ([act, tip, glyph, run]) => h('button', { type: 'button', title: tip, 'aria-label': tip, 'data-act': act,
                                                          onclick: (event) => { event.stopPropagation(); run(); } }, glyph);
  // The close button stands apart: the others give way to it when the tile is narrow.
  const buttons = h('span', { class: 'tile-actions' }, ...actions.filter(([act]) => act !== 'close').map(button));
  const close = actions.filter(([act]) => act === 'close').map(button);
  for (const element of close) element.classList.add('tile-close');
  const meta = h('span', { class: 'tile-meta' }, presenceText(terminal));
  head.replaceChildren(h('span', { class: 'tile-title' }, title), badge, meta, buttons, ...close);
}

export function renderNotices(box, terminal) {
  if (!terminal) {
    shown.delete(box);
    box.replaceChildren();
    return;
  }
  const signature = JSON.stringify([terminal.status.notices.map(({ text }) => text),
                                    terminal.typist.state === 'blocked' ? [terminal.typist.message, terminal.typist.unsent] : null,
                                    Boolean(terminal.status.exited)]);
  if (!changed(box, terminal, signature)) return;
  const rows = terminal.status.notices.map(({ text }) => {
    const kind = /^(Uploaded|Sent|Earlier output|Speech: processing|Speech: nothing)/.test(text) ? 'info' : 'error';
    return h('div', { class: `notice ${kind}` }, h('span', { class: 'grow' }, text),
      h('button', { type: 'button', title: 'Dismiss', onclick: () => terminal.dismissNotices() }, 'OK'));
  });
  if (terminal.typist.state === 'blocked') {
    rows.unshift(h('div', { class: 'notice' },
      h('span', { class: 'grow' }, `Typing stopped: ${terminal.typist.message}`,
        terminal.typist.unsent ? ` · Not sent (${terminal.typist.unsent} keys)` : ''),
      h('button', { type: 'button', 'data-act': 'take-control', onclick: () => terminal.takeControl() }, 'Take control')));
  }
  if (terminal.status.exited) {
    rows.unshift(h('div', { class: 'notice info' }, h('span', { class: 'grow' }, 'The session has exited.')));
  }
  box.replaceChildren(...rows);
}
