// Presence: beside each session shown in this page, who looks at it and who types into it (the
// views that its keeper counts), and the agent seats working in it with their state; seats of
// agents in no session shown here come after. Read again every few seconds while shown.
import * as agents from '../../data/agents.js';
import { bindings } from '../activity/activity.js';
import { sessionTitle } from '../../session-names.js';
import { addSection } from '../../shell/sidebar.js';
import { timeOf } from '../activity/feed.js';

const REFRESH_MS = 2000;

class PresenceSection {
  constructor(body, shell) {
    this.body = body;
    this.shell = shell;
    this.seats = [];
    this.failure = '';
    this.list = shell.h('div', { class: 'presence' });
    body.append(this.list);
  }

  start() {
    this.stop();
    const tick = async () => {
      await this.refresh();
      this.timer = setTimeout(tick, REFRESH_MS);
    };
    tick();
  }

  stop() {
    clearTimeout(this.timer);
  }

  async refresh() {
    const result = await agents.presence(this.shell.api);
    this.failure = result.ok ? '' : `Agent seats not read: ${result.message}`;
    if (result.ok) this.seats = Array.isArray(result.value.seats) ? result.value.seats : [];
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
      seat.say ? h('span', { class: 'presence-say' }, seat.say) : '');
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
