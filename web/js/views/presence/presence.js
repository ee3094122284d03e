// Presence: beside each session shown in this page, who looks at it and who types into it (the
// views that its keeper counts), and the agent seats working in it with their state and an
// act's reply; seats of agents in no session shown here come after, and the journal's newest
// events last. Read again every few seconds while the section is open and the page is seen, and
// seldom while no agent is at work.
import * as agents from '../../data/agents.js';
import { bindings } from '../activity/activity.js';
import { sessionTitle } from '../../session-names.js';
import { addSection } from '../../shell/sidebar.js';
import { timeOf } from '../activity/feed.js';

const REFRESH_MS = 2000;
const QUIET_REFRESH_MS = 15000;
const RECENT_MS = 600000;

class PresenceSection {
  constructor(body, shell) {
    this.body = body;
    this.shell = shell;
    this.seats = [];
    this.rows = [];
    this.failure = '';
    this.open = false;
    this.list = shell.h('div', { class: 'presence' });
    this.journalList = shell.h('ul', { class: 'presence-rows' });
    this.journalCount = shell.h('span', {});
    // Folded at first; its state stays across redraws.
    this.journal = shell.h('details', { class: 'presence-journal', hidden: '' },
      shell.h('summary', {}, 'Newest events ', this.journalCount), this.journalList);
    body.append(this.list, this.journal);
    document.addEventListener('visibilitychange', () => this.schedule(0));
  }

  start() {
    this.open = true;
    this.schedule(0);
  }

  stop() {
    this.open = false;
    clearTimeout(this.timer);
  }

  // The next read: none while closed or unseen (showing the page again reads at once).
  schedule(delay) {
    clearTimeout(this.timer);
    if (!this.open || document.visibilityState !== 'visible') return;
    this.timer = setTimeout(() => this.tick(), delay);
  }

  async tick() {
    if (this.reading) return;
    this.reading = true;
    try {
      await this.refresh();
    } finally {
      this.reading = false;
    }
    this.schedule(this.agentsAtWork() ? REFRESH_MS : QUIET_REFRESH_MS);
  }

  // An agent runs in a session shown here, or a seat reported work lately that it has not ended.
  agentsAtWork() {
    const bound = [...this.shell.sessions()].some(([session]) => this.shell.terminalOf(session) && bindings.get(session)?.mind);
    return bound || this.seats.some((seat) => seat.status !== 'done' && Number.isInteger(seat.at) &&
                                    this.now - seat.at < RECENT_MS);
  }

  async refresh() {
    const result = await agents.presence(this.shell.api);
    this.failure = result.ok ? '' : `Agent seats not read: ${result.message}`;
    if (result.ok) {
      this.seats = Array.isArray(result.value.seats) ? result.value.seats : [];
      this.rows = Array.isArray(result.value.rows) ? result.value.rows : [];
      this.now = Number.isInteger(result.value.now) ? result.value.now : Date.now();
    }
    this.render();
  }

  render() {
    const { h } = this.shell;
    const placed = new Set();
    const groups = [];
    for (const [session, entry] of this.shell.sessions()) {
      const terminal = this.shell.terminalOf(session);
      if (!terminal) continue;
      const mind = bindings.get(session)?.mind;
      const seats = this.seats.filter((seat) => mind && seat.seat === mind);
      for (const seat of seats) placed.add(seat);
      const views = terminal.presence?.views || [];
      const rows = [...views.map((view) => this.viewRow(view, terminal.presence)), ...seats.map((seat) => this.seatRow(seat))];
      const idle = terminal.presence?.controller_idle_ms;
      groups.push(h('div', { class: 'presence-session', 'data-session': session },
        h('div', { class: 'presence-name' }, sessionTitle(entry),
          Number.isInteger(idle) ? h('span', { class: 'presence-idle' }, ` · typed ${seconds(idle)} ago`) : ''),
        h('ul', {}, ...(rows.length ? rows : [h('li', { class: 'presence-none' }, 'No one yet')]))));
    }
    const others = this.seats.filter((seat) => !placed.has(seat));
    if (others.length) {
      groups.push(h('div', { class: 'presence-session', 'data-session': '' },
        h('div', { class: 'presence-name' }, 'Agents in other sessions'),
        h('ul', {}, ...others.map((seat) => this.seatRow(seat)))));
    }
    if (!groups.length) groups.push(h('div', { class: 'presence-none' }, 'Open a session to see who is in it.'));
    if (this.failure) groups.unshift(h('div', { class: 'presence-error', role: 'alert' }, this.failure));
    this.list.replaceChildren(...groups);
    this.journal.hidden = this.rows.length === 0;
    this.journalCount.textContent = `(${this.rows.length})`;
    const journal = JSON.stringify(this.rows);
    if (journal === this.journalShown) return;
    this.journalShown = journal;
    this.journalList.replaceChildren(...this.rows.map((row) => this.journalRow(row)));
  }

  // One event of the journal as it was stored (any JSON value; the service checked those it wrote).
  journalRow(row) {
    const { h } = this.shell;
    const text = (value) => (typeof value === 'string' ? value : '');
    const record = row && typeof row === 'object' ? row : {};
    const at = Number.isInteger(record.at) ? timeOf(new Date(record.at).toISOString()) : '';
    const who = `${text(record.seat) || '?'}${text(record.device) ? ` on ${record.device}` : ''}`;
    const what = [text(record.kind), text(record.status), text(record.tool), text(record.attention) && `needs ${record.attention}`]
      .filter(Boolean).join(' · ');
    return h('li', { class: `presence-row ${text(record.kind)}`, 'data-kind': text(record.kind) },
      h('span', { class: 'presence-time' }, at),
      h('span', { class: 'presence-who' }, who),
      h('span', { class: 'presence-state' }, what),
      text(record.say) ? h('span', { class: 'presence-say' }, record.say) : '',
      text(record.reply) ? h('span', { class: 'presence-reply' }, record.reply) : '');
  }

  viewRow(view, presence) {
    const { h } = this.shell;
    const typing = presence.controller === view.view;
    const who = view.view === this.shell.view ? `${view.label} (this page)` : view.label;
    return h('li', { class: `presence-view${typing ? ' typing' : ''}`, 'data-view': view.view },
      h('span', { class: 'presence-who' }, who),
      h('span', { class: 'presence-state' }, `${view.kind} · ${typing ? 'typing' : 'looking'}`));
  }

  seatRow(seat) {
    const { h } = this.shell;
    const doing = [seat.status, seat.tool, seat.attention && `needs ${seat.attention}`].filter(Boolean).join(' · ');
    const at = Number.isInteger(seat.at) ? timeOf(new Date(seat.at).toISOString()) : '';
    return h('li', { class: `presence-seat ${seat.status || ''}`, 'data-seat': seat.seat },
      h('span', { class: 'presence-who' }, `${seat.seat}${seat.device ? ` on ${seat.device}` : ''}`),
      h('span', { class: 'presence-state' }, [doing, at].filter(Boolean).join(' · ')),
      seat.say ? h('span', { class: 'presence-say' }, seat.say) : '',
      typeof seat.reply === 'string' && seat.reply ? h('span', { class: 'presence-reply' }, seat.reply) : '');
  }
}

function seconds(ms) {
  return ms < 60000 ? `${Math.round(ms / 1000)} s` : `${Math.round(ms / 60000)} min`;
}

addSection({
  id: 'presence',
  title: 'Presence',
  order: 20,
  build(body, shell) {
    this.section = new PresenceSection(body, shell);
    this.section.start();
  },
  toggled(open) {
    if (open) this.section.start();
    else this.section.stop();
  },
});
