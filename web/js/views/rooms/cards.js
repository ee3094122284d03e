// How the rooms' documents show: a message as a card with its actions (reply, react, open, its
// state history), lists of them, and any other document as its members. Brannic's documents
// are shown as text only, never as markup.
import * as brannic from '../../data/brannic.js';
import { randomBytes } from '../../api.js';

const LIST_MEMBERS = ['items', 'messages', 'cards', 'tasks', 'for_me', 'waiting_on_me'];

export function isMessage(value) {
  return Boolean(value) && typeof value === 'object' && typeof value.id === 'string';
}

// The list a document holds: itself when it is an array, else its first list member.
export function listOf(document) {
  if (Array.isArray(document)) return document;
  if (!document || typeof document !== 'object') return null;
  for (const member of LIST_MEMBERS) if (Array.isArray(document[member])) return document[member];
  return null;
}

function textOf(value) {
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

function timeText(value) {
  if (!Number.isInteger(value)) return '';
  return new Date(value).toLocaleString('en-GB');
}

// A message of a room as a card. `room` is the room it is read in (else its own channel).
export function messageCard(shell, message, { room = null, open = true } = {}) {
  const { h } = shell;
  const channel = typeof message.channel === 'string' ? message.channel : room;
  const content = message.content ?? message.text ?? message.title ?? '';
  const meta = [message.author, channel && `#${channel}`, timeText(message.created_ms ?? message.ts_ms), message.id]
    .filter(Boolean).join(' · ');
  const card = h('article', { class: 'room-card', 'data-id': message.id },
    h('div', { class: 'room-card-meta' }, meta),
    h('div', { class: 'room-card-text' }, textOf(content)));
  if (Array.isArray(message.tags) && message.tags.length) {
    card.append(h('div', { class: 'room-card-tags' }, message.tags.filter((tag) => typeof tag === 'string').join(' ')));
  }
  const actions = h('div', { class: 'room-card-actions' });
  const extra = h('div', { class: 'room-card-extra' });
  // Esc closes the reply or reaction form, and the keyboard goes back to the button that opened it.
  let opener = null;
  extra.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !extra.firstChild) return;
    event.preventDefault();
    event.stopPropagation();
    extra.replaceChildren();
    opener?.focus();
  });
  if (channel) {
    actions.append(h('button', { type: 'button', 'data-act': 'reply', onclick: (event) => {
      opener = event.currentTarget;
      extra.replaceChildren(composer(shell, channel, message.id).element);
      extra.querySelector('textarea').focus();
    } }, 'Reply'));
    actions.append(h('button', { type: 'button', 'data-act': 'react', onclick: (event) => {
      opener = event.currentTarget;
      extra.replaceChildren(reactor(shell, channel, message.id));
      extra.querySelector('select').focus();
    } }, 'React'));
  }
  if (open) {
    actions.append(h('button', { type: 'button', 'data-act': 'open-message',
                                 onclick: () => shell.openView('message', { kind: 'global' }, { id: message.id }) },
                     brannic.isThreadId(message.id) ? 'Thread' : 'Open'));
  }
  if (channel && brannic.isStateSubject(channel, message.id)) {
    actions.append(h('button', { type: 'button', 'data-act': 'state-history',
                                 onclick: () => shell.openView('message-states', { kind: 'room', room: channel },
                                                               { subject: message.id }) }, 'State history'));
  }
  card.append(actions, extra);
  return card;
}

// Any document: its list as cards, else its members one by one.
export function documentView(shell, document, { room = null } = {}) {
  const { h } = shell;
  const list = listOf(document);
  if (list) {
    if (list.length === 0) return h('div', { class: 'room-empty' }, 'Nothing here.');
    return h('div', { class: 'room-list' }, ...list.map((item) => (isMessage(item)
      ? messageCard(shell, item, { room }) : h('pre', { class: 'room-value' }, textOf(item)))));
  }
  if (isMessage(document)) return messageCard(shell, document, { room });
  if (document && typeof document === 'object') {
    return h('dl', { class: 'room-members' }, ...Object.entries(document).flatMap(([key, value]) => [
      h('dt', {}, key), h('dd', {}, h('pre', { class: 'room-value' }, textOf(value)))]));
  }
  return h('pre', { class: 'room-value' }, textOf(document));
}

// A post into a room, as a reply to `reply` when given. The operation id goes with the text: a
// click on the same text again (after an unconfirmed answer) repeats the same write, and a
// click while one is on its way does nothing. Until its answer is known the write is kept with
// its text in the tab's storage, so that after a reload the composer of the same room and
// message offers the same write again, never a second one.
export function composer(shell, room, reply = null) {
  const { h } = shell;
  const field = h('textarea', { class: 'room-say-text', rows: '3', 'aria-label': reply ? `Reply to ${reply}` : `Say in #${room}`,
                                placeholder: reply ? 'Your reply' : `Say something in #${room}` });
  const button = h('button', { type: 'button', class: 'primary', 'data-act': 'say' }, reply ? 'Send reply' : 'Send');
  const outcome = h('div', { class: 'room-say-outcome', role: 'status' });
  const key = `qel.say.${room}.${reply ?? ''}`;
  let pending = keptWrite(key); // {text, opId} of a write whose outcome is open
  let sending = false;
  const keep = (write) => {
    pending = write;
    if (write) sessionStorage.setItem(key, JSON.stringify(write));
    else sessionStorage.removeItem(key);
  };
  if (pending) {
    field.value = pending.text;
    outcome.className = 'room-say-outcome unconfirmed';
    outcome.dataset.outcome = 'unconfirmed';
    outcome.textContent = 'Unconfirmed: the page was reloaded before the answer came';
    button.textContent = 'Send the same again';
  }
  const send = async () => {
    const text = field.value;
    if (sending || !text.trim()) return;
    sending = true;
    button.disabled = true;
    if (!pending || pending.text !== text) keep({ text, opId: brannic.newOperationId(randomBytes(12)) });
    outcome.className = 'room-say-outcome';
    outcome.textContent = 'Sending…';
    const result = await brannic.say(shell.api, room, { text, opId: pending.opId, reply });
    sending = false;
    button.disabled = false;
    outcome.classList.add(result.outcome);
    outcome.dataset.outcome = result.outcome;
    if (result.outcome === 'sent') {
      keep(null);
      field.value = '';
      const delivery = result.value.agent_delivery?.state;
      outcome.textContent = `Sent and confirmed as ${result.value.obs_id}` +
        (delivery ? ` · agent: ${delivery.replace(/_/g, ' ')}` : '');
      button.textContent = reply ? 'Send reply' : 'Send';
    } else if (result.outcome === 'not-sent') {
      keep(null);
      outcome.textContent = `Not sent: ${result.message}`;
    } else {
      outcome.textContent = `Unconfirmed: ${result.message}`;
      button.textContent = 'Send the same again';
    }
  };
  button.addEventListener('click', send);
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      send();
    }
  });
  return { element: h('div', { class: 'room-say' }, field, h('div', { class: 'room-say-bar' }, button, outcome)), field, button };
}

function keptWrite(key) {
  try {
    const write = JSON.parse(sessionStorage.getItem(key));
    return typeof write?.text === 'string' && typeof write?.opId === 'string' ? write : null;
  } catch {
    return null;
  }
}

// A reaction to a message: one of the six marks and an optional reason.
export function reactor(shell, room, id) {
  const { h } = shell;
  const kind = h('select', { 'aria-label': 'Reaction' }, ...brannic.REACTIONS.map((name) => h('option', { value: name }, name)));
  const why = h('input', { type: 'text', class: 'room-why', placeholder: 'Reason (optional)', 'aria-label': 'Reason',
                           maxlength: '300' });
  const button = h('button', { type: 'button', 'data-act': 'send-reaction' }, 'React');
  const outcome = h('span', { class: 'room-say-outcome', role: 'status' });
  let sending = false;
  button.addEventListener('click', async () => {
    if (sending) return;
    sending = true;
    button.disabled = true;
    outcome.textContent = 'Reacting…';
    const result = await brannic.react(shell.api, { room, id, kind: kind.value, why: why.value });
    sending = false;
    button.disabled = false;
    outcome.className = `room-say-outcome ${result.ok ? 'sent' : 'not-sent'}`;
    outcome.textContent = result.ok ? `Reacted ${kind.value}` : `Not confirmed: ${result.message}`;
  });
  return h('div', { class: 'room-react' }, kind, why, button, outcome);
}
