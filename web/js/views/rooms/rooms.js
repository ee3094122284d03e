// The owner's Brannic rooms: the catalog, the inbox and the asks waiting on the owner in the
// sidebar; a room's river, state and tasks, the asks, the inbox, a single message with its
// thread, and a message's state history as tiles. Everything is read when it shows and on
// Refresh, and every refusal is shown with the service's own sentence, never retried.
import * as brannic from '../../data/brannic.js';
import { addSection } from '../../shell/sidebar.js';
import { registerView } from '../../shell/views.js';
import { needsLine } from '../../shell/needs.js';
import { composer, documentView, messageCard, listOf } from './cards.js';

const VIEW_NAMES = { river: 'River', state: 'State', tasks: 'Tasks' };

// A tile that reads one document and shows it; `render` builds the body from the value.
function documentTile({ title, read, render, footer }) {
  return {
    title,
    mount(element, { scope, params, shell }) {
      const { h } = shell;
      const body = h('div', { class: 'room-body' });
      const notice = h('div', { class: 'room-notice', role: 'status' });
      const refresh = h('button', { type: 'button', 'data-act': 'refresh' }, 'Refresh');
      const bar = h('div', { class: 'room-bar' }, h('span', { class: 'room-heading' }, title(scope, params)), refresh);
      const box = h('div', { class: 'room-view' }, bar, notice, body);
      if (footer) box.append(footer(shell, scope, params, () => load()));
      element.append(box);
      let generation = 0;
      const load = async () => {
        const mine = ++generation;
        notice.className = 'room-notice';
        notice.textContent = 'Reading…';
        const result = await read(shell.api, scope, params);
        if (mine !== generation) return;
        if (!result.ok) {
          notice.className = 'room-notice error';
          notice.textContent = result.message;
          return;
        }
        notice.textContent = '';
        body.replaceChildren(render(shell, result.value, scope, params));
      };
      refresh.addEventListener('click', load);
      load();
      return { dispose() { generation += 1; } };
    },
  };
}

for (const view of ['river', 'state', 'tasks']) {
  registerView(view, documentTile({
    title: (scope) => `#${scope.room || '?'} · ${VIEW_NAMES[view]}`,
    read: (api, scope) => brannic.roomView(api, scope.room, view),
    render: (shell, value, scope) => documentView(shell, value, { room: scope.room }),
    footer: view === 'river' ? (shell, scope) => composer(shell, scope.room).element : null,
  }));
}

registerView('needs', documentTile({
  title: () => 'Waiting on you',
  read: (api) => brannic.waiting(api),
  render: (shell, value) => documentView(shell, value.items || []),
}));

registerView('inbox', documentTile({
  title: () => 'Inbox',
  read: (api) => brannic.inbox(api),
  render: (shell, value) => {
    const { h } = shell;
    const asks = value.asks && typeof value.asks === 'object' ? value.asks : {};
    return h('div', {},
      h('h3', { class: 'room-sub' }, `For ${value.seat ?? 'you'}`), documentView(shell, value.for_me || []),
      ...Object.entries(asks).flatMap(([name, list]) => [h('h3', { class: 'room-sub' }, `Asks: ${name}`),
                                                          documentView(shell, list)]));
  },
}));

// A message and its thread, older pages of the thread on request, and a reply to it.
registerView('message', {
  title: (scope, params) => `Message ${params.id}`,
  mount(element, { params, shell }) {
    const { h } = shell;
    const notice = h('div', { class: 'room-notice', role: 'status' });
    const head = h('div', {});
    const thread = h('div', { class: 'room-list' });
    const older = h('button', { type: 'button', 'data-act': 'older', hidden: '' }, 'Older replies');
    element.append(h('div', { class: 'room-view' },
      h('div', { class: 'room-bar' }, h('span', { class: 'room-heading' }, `Message ${params.id}`)),
      notice, head, older, thread));
    let before = null;
    let live = true;
    const fail = (text) => {
      notice.className = 'room-notice error';
      notice.textContent = text;
    };
    const page = async () => {
      const result = await brannic.thread(shell.api, params.id, before);
      if (!live) return;
      if (!result.ok) return fail(result.message);
      const items = listOf(result.value) || [];
      thread.prepend(...items.filter((item) => item?.id !== params.id).map((item) => messageCard(shell, item)));
      const next = result.value?.next_before;
      before = Number.isInteger(next) && next >= 1 ? next : null;
      older.hidden = before === null;
    };
    older.addEventListener('click', page);
    (async () => {
      const result = await brannic.message(shell.api, params.id);
      if (!live) return;
      if (!result.ok) return fail(result.message);
      head.append(messageCard(shell, result.value, { open: false }));
      if (brannic.isThreadId(params.id)) await page();
    })();
    return { dispose() { live = false; } };
  },
});

// Every revision of one message state of a room, newest first as Brannic lists them.
registerView('message-states', documentTile({
  title: (scope, params) => `States of ${params.subject}`,
  read: (api, scope, params) => brannic.messageStates(api, scope.room, params.subject),
  render: (shell, value, scope) => {
    const { h } = shell;
    return h('div', {}, documentView(shell, value.items || [], { room: scope.room }),
      value.complete ? '' : h('div', { class: 'room-notice' }, 'Older revisions were not read (the history is long).'));
  },
}));

class RoomsSection {
  constructor(body, shell) {
    this.shell = shell;
    const { h } = shell;
    this.notice = h('div', { class: 'room-notice', role: 'status' });
    this.list = h('ul', { class: 'rooms' });
    this.needs = h('button', { type: 'button', 'data-act': 'open-needs',
                               onclick: () => shell.openView('needs', { kind: 'global' }) }, 'Waiting on you');
    body.append(h('div', { class: 'rooms-bar' },
      h('button', { type: 'button', 'data-act': 'open-inbox', onclick: () => shell.openView('inbox', { kind: 'global' }) }, 'Inbox'),
      this.needs,
      h('button', { type: 'button', class: 'icon', title: 'Read the rooms again', 'data-act': 'refresh-rooms',
                    onclick: () => this.load() }, '↻')),
      this.notice, this.list);
  }

  async load() {
    const { h } = this.shell;
    const [catalog, waiting] = await Promise.all([brannic.rooms(this.shell.api), brannic.waiting(this.shell.api)]);
    this.needs.textContent = waiting.ok ? `Waiting on you (${(waiting.value.items || []).length})` : 'Waiting on you';
    if (!catalog.ok) {
      // A device without the owner's seat is not at fault: it says what would give it one.
      const unset = catalog.message === brannic.NO_SEAT;
      this.notice.className = unset ? 'room-notice' : 'room-notice error';
      this.notice.textContent = catalog.message;
      this.list.replaceChildren(...(unset ? [needsLine(h, 'rooms')] : []));
      return;
    }
    this.notice.className = 'room-notice';
    this.notice.textContent = catalog.value.complete === false ? 'Only the first 128 rooms are listed.' : '';
    this.list.replaceChildren(...catalog.value.rooms.map((room) => h('li', { class: 'room', 'data-room': room },
      h('span', { class: 'room-name' }, `#${room}`),
      ...Object.entries(VIEW_NAMES).map(([view, name]) => h('button', {
        type: 'button', 'data-act': `open-${view}`, title: `${name} of #${room}`,
        onclick: () => this.shell.openView(view, { kind: 'room', room }) }, name)))));
    if (catalog.value.rooms.length === 0) this.list.append(h('li', { class: 'room-empty' }, 'No rooms'));
  }
}

// Closed at first: a device without an owner seat asks nothing of Brannic until the person
// opens the rooms.
addSection({
  id: 'rooms',
  title: 'Rooms',
  order: 30,
  open: false,
  build(body, shell) {
    this.section = new RoomsSection(body, shell);
  },
  toggled(open) {
    if (open) this.section.load();
  },
});
