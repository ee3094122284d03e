// The activity panel: beside the terminals, what the agent of the focused tile's session does
// (its inputs, tool calls and compactions as they come) and the conversation with it. The
// person opens it from the head of a tile whose session runs an agent and sizes it; both are
// kept in the interface state. It follows the focused tile.
import * as agents from '../../data/agents.js';
import { Feed, describe, timeOf } from './feed.js';
import { Conversation } from './conversation.js';
import { sessionTitle } from '../../session-names.js';
import { addSection } from '../../shell/sidebar.js';
import { addTileActions } from '../../shell/tile-actions.js';

const TAIL_BYTES = 262144;
const POLL_MS = 1500;
const PROBE_MS = 10000;
const DEFAULT_WIDTH = 380;
const MIN_WIDTH = 200;
const MAX_WIDTH = 1200;

// What the page knows of each session's agent: {bound, mind, checked}. Shared with the
// presence section, which puts agent seats beside their sessions.
export const bindings = new Map();

class ActivityPanel {
  constructor(shell) {
    this.shell = shell;
    const { h } = shell;
    this.session = null;
    this.generation = 0;
    this.tab = 'activity';
    this.handle = h('div', { class: 'activity-resize', role: 'separator', tabindex: '0',
                             'aria-orientation': 'vertical', 'aria-label': 'Activity panel width' });
    this.title = h('span', { class: 'activity-title' });
    this.tabs = {
      activity: h('button', { type: 'button', 'data-tab': 'activity', onclick: () => this.select('activity') }, 'Activity'),
      conversation: h('button', { type: 'button', 'data-tab': 'conversation',
                                  onclick: () => this.select('conversation') }, 'Conversation'),
    };
    this.notice = h('div', { class: 'activity-notice', role: 'status' });
    this.list = h('ol', { class: 'activity-feed', 'aria-live': 'polite' });
    this.conversation = new Conversation(shell);
    this.element = h('aside', { id: 'activity-panel', class: 'activity-panel', 'aria-label': 'Agent activity' },
      this.handle,
      h('div', { class: 'activity-inner' },
        h('header', { class: 'activity-head' }, this.title,
          h('span', { class: 'activity-tabs' }, this.tabs.activity, this.tabs.conversation),
          h('button', { type: 'button', class: 'icon', title: 'Close the activity panel', 'data-act': 'close-activity',
                        onclick: () => this.setOpen(false) }, '×')),
        this.notice, this.list, this.conversation.element));
    this.element.hidden = true;
    // Esc closes the panel from within it; the keyboard goes back to the focused tile.
    this.element.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      this.setOpen(false);
      this.shell.terminalOf(this.shell.focusedSession())?.focusTerminal();
    });
    document.getElementById('app').append(this.element);
    this.applyWidth();
    this.resizable();
    this.select('activity');
  }

  get open() {
    return this.shell.uiState.activity_open === true;
  }

  setOpen(open) {
    this.shell.uiState.activity_open = open;
    this.shell.saveUiState();
    this.follow(this.shell.focusedSession());
  }

  // --- which session ---

  async follow(session) {
    const known = session && bindings.get(session);
    if (session && !known) {
      await this.probe(session);
      // The focus moved on while the session was looked at: the newer call decides.
      if (session !== this.shell.focusedSession()) return;
    }
    const bound = session && bindings.get(session)?.bound;
    const show = this.open && Boolean(bound);
    this.element.hidden = !show;
    if (!show) {
      this.stop();
      return;
    }
    if (session === this.session && this.polling) return;
    this.start(session);
  }

  async probe(session) {
    const result = await agents.binding(this.shell.api, session);
    const before = bindings.get(session);
    if (!result.ok) return;
    bindings.set(session, { bound: result.bound, mind: result.mind, checked: Date.now() });
    if (!before || before.bound !== result.bound) this.shell.renderTiles();
  }

  // The sessions in this page's tiles, each looked at now and then, since an agent may start in
  // a session at any time.
  probeShown(sessions) {
    const now = Date.now();
    for (const session of sessions.keys()) {
      if (!this.shell.terminalOf(session)) continue;
      const known = bindings.get(session);
      if (!known || now - known.checked > PROBE_MS) this.probe(session);
    }
  }

  // --- the feed ---

  start(session) {
    this.stop();
    this.session = session;
    const generation = ++this.generation;
    this.feed = new Feed();
    this.next = null;
    this.polling = true;
    this.renderTitle();
    this.say('');
    this.list.replaceChildren();
    this.conversation.show(session, this.tab === 'conversation', this.mindOf(session));
    this.poll(generation);
  }

  stop() {
    this.generation += 1;
    this.polling = false;
    clearTimeout(this.timer);
    this.session = null;
    this.conversation.show(null, false);
  }

  async poll(generation) {
    const first = this.next === null;
    const result = await agents.events(this.shell.api, this.session,
                                       first ? { tail: TAIL_BYTES } : { after: this.next });
    if (generation !== this.generation) return;
    if (!result.ok) {
      this.polling = false;
      this.say(`Activity not read: ${result.message}`, true);
      return;
    }
    if (result.value.bound !== true) {
      bindings.set(this.session, { bound: false, mind: null, checked: Date.now() });
      this.shell.renderTiles();
      this.follow(this.shell.focusedSession());
      return;
    }
    if (result.value.mind !== undefined) {
      bindings.set(this.session, { bound: true, mind: result.value.mind, checked: Date.now() });
      this.renderTitle();
    }
    this.next = result.value.next;
    this.feed.add(result.value.events);
    if (first || result.value.events.length) this.renderFeed();
    // More waits to be read at once when this reply stopped short of the transcript's end.
    const behind = Number.isInteger(result.value.size) && this.next < result.value.size && result.value.events.length;
    this.timer = setTimeout(() => this.poll(generation), behind ? 0 : POLL_MS);
  }

  renderFeed() {
    const { h } = this.shell;
    const atBottom = this.list.scrollHeight - this.list.scrollTop - this.list.clientHeight < 24;
    if (this.feed.rows.length === 0) {
      this.list.replaceChildren(h('li', { class: 'activity-empty' }, 'Nothing yet: the agent has not acted since the panel looked.'));
      return;
    }
    this.list.replaceChildren(...this.feed.rows.map((row) => {
      const { title, detail, state } = describe(row);
      return h('li', { class: `activity-row ${row.kind} ${state}`, 'data-kind': row.kind, 'data-state': state },
        h('span', { class: 'activity-time' }, timeOf(row.at)),
        h('span', { class: 'activity-what' }, title),
        h('span', { class: 'activity-detail' }, detail));
    }));
    if (atBottom) this.list.scrollTop = this.list.scrollHeight;
  }

  renderTitle() {
    const entry = this.shell.sessions().get(this.session) || { session: this.session };
    const mind = this.mindOf(this.session);
    this.title.textContent = `${mind ? `${mind} in ` : ''}${sessionTitle(entry)}`;
  }

  mindOf(session) {
    return bindings.get(session)?.mind || null;
  }

  say(text, error = false) {
    const { h } = this.shell;
    this.notice.replaceChildren();
    this.notice.classList.toggle('error', error);
    if (!text) return;
    this.notice.append(h('span', { class: 'grow' }, text));
    if (error) {
      this.notice.append(h('button', { type: 'button', 'data-act': 'resume-activity',
                                       onclick: () => this.start(this.shell.focusedSession()) }, 'Read again'));
    }
  }

  select(tab) {
    this.tab = tab;
    for (const [name, button] of Object.entries(this.tabs)) {
      button.classList.toggle('active', name === tab);
      button.setAttribute('aria-pressed', String(name === tab));
    }
    this.list.hidden = tab !== 'activity';
    this.conversation.show(this.session, tab === 'conversation', this.mindOf(this.session));
  }

  // --- width ---

  width() {
    return this.shell.uiState.activity_width || DEFAULT_WIDTH;
  }

  applyWidth() {
    this.element.style.width = `${this.width()}px`;
    this.handle.setAttribute('aria-valuenow', String(this.width()));
  }

  setWidth(width, save) {
    this.shell.uiState.activity_width = Math.round(Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, width)));
    this.applyWidth();
    if (save) this.shell.saveUiState();
  }

  resizable() {
    this.handle.addEventListener('pointerdown', (event) => {
      event.preventDefault();
      this.handle.setPointerCapture?.(event.pointerId);
      const right = this.element.getBoundingClientRect().right;
      const move = (moveEvent) => this.setWidth(right - moveEvent.clientX, false);
      const up = () => {
        this.handle.removeEventListener('pointermove', move);
        this.handle.removeEventListener('pointerup', up);
        this.setWidth(this.width(), true);
      };
      this.handle.addEventListener('pointermove', move);
      this.handle.addEventListener('pointerup', up);
    });
    this.handle.addEventListener('keydown', (event) => {
      const step = event.shiftKey ? 80 : 20;
      if (event.key === 'ArrowLeft') this.setWidth(this.width() + step, true);
      else if (event.key === 'ArrowRight') this.setWidth(this.width() - step, true);
      else return;
      event.preventDefault();
    });
  }
}

// The panel has no sidebar body of its own: the section only hands over the shell once the
// workspace has started.
addSection({
  id: 'activity',
  title: 'Agent activity',
  order: 10,
  build(body, shell) {
    body.closest('.side-section').hidden = true;
    const panel = new ActivityPanel(shell);
    // The tile is focused by the press, before its button acts: the panel then shows its agent.
    addTileActions(({ tile }) => (tile.session && !tile.device && bindings.get(tile.session)?.bound
      ? [['activity', 'Show or hide the agent\'s activity', '☰', () => panel.setOpen(!panel.open)]]
      : []));
    shell.onFocus((session) => panel.follow(session));
    shell.onSessions((sessions) => panel.probeShown(sessions));
    panel.probeShown(shell.sessions());
    panel.follow(shell.focusedSession());
  },
});
