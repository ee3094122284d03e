// The sidebar's list of external terminal hosts from the service's catalog: each host's state
// (whether its terminal service answers through its tunnel) and its sessions, to open in a
// tile, to name, or to stop once the person confirms, with the stop's outcome as the service
// watched it.
import { addSection } from '../../shell/sidebar.js';
import { catalog, stopSession, stopStatus, stopText } from '../../data/external.js';
import { known, sessionKey, placeSessionTitle, readLabels } from './known.js';
import { PlaceList } from './list.js';

const REFRESH_MS = 10000;
const STOP_LOOK_MS = 1000;
// The catalog says only whether the host's terminal service answered, not why not (a host may
// have no tunnel at all).
const STATE_TEXT = { connected: 'answers', offline: 'offline: not answering' };

class HostsList extends PlaceList {
  constructor(body, shell) {
    super(body, shell);
    this.empty = 'No external hosts';
    this.needs = 'hosts';
    this.hosts = [];
    this.outcomes = new Map(); // "host/session" -> the latest stop record
  }

  async load() {
    const result = await catalog(this.shell.api);
    this.failed = result.ok ? null : `External hosts not listed: ${result.message}`;
    if (!result.ok) return;
    this.hosts = result.value.hosts;
    for (const host of this.hosts) {
      known.hosts.set(host.id, host);
      for (const entry of host.sessions) {
        if (typeof entry?.session_id === 'string') known.hostSessions.set(sessionKey(host.id, entry.session_id), entry);
      }
    }
    if (this.hosts.some((host) => host.sessions.length > 0)) await readLabels(this.shell.api);
  }

  places() {
    return this.hosts;
  }

  signature() {
    return [this.hosts, [...this.outcomes], [...known.labels]];
  }

  entries() {
    return this.hosts.map((host) => this.renderHost(host));
  }

  renderHost(host) {
    const { h } = this;
    const sessions = host.sessions.filter((entry) => typeof entry?.session_id === 'string');
    return h('li', { class: `remote-place ${host.state}`, 'data-host': host.id },
      h('div', { class: 'remote-row' }, h('span', { class: 'dot' }),
        h('span', { class: 'name' }, host.name),
        h('span', { class: 'state' }, STATE_TEXT[host.state] || host.state)),
      h('ul', { class: 'remote-sessions' }, ...sessions.map((entry) => {
        const title = placeSessionTitle(host.id, entry.session_id);
        const outcome = this.outcomes.get(sessionKey(host.id, entry.session_id));
        return h('li', {},
          h('div', { class: 'remote-line' },
            h('button', { type: 'button', class: 'remote-session', 'data-session': entry.session_id,
                          onclick: () => this.shell.openSession(entry.session_id, host.id) },
              title, entry.stopping ? h('span', { class: 'badge' }, 'stopping') : ''),
            this.renameButton(host.id, entry.session_id, title),
            h('button', { type: 'button', class: 'remote-stop', 'data-act': 'stop', title: 'Stop session',
                          'aria-label': `Stop ${title}`, onclick: () => this.stop(host, entry) }, '■')),
          outcome ? h('div', { class: `remote-outcome ${outcome.state}` }, stopText(outcome, title)) : '');
      })));
  }

  // The host is asked to end the session once the person confirms; the service then watches
  // it end, and its stop record is shown as it stands until it is decided.
  async stop(host, entry) {
    const title = placeSessionTitle(host.id, entry.session_id);
    if (!confirm(`Stop "${title}" on ${host.name}? Its program ends.`)) return;
    const key = sessionKey(host.id, entry.session_id);
    const result = await stopSession(this.shell.api, host.id, entry.session_id);
    if (!result.ok) {
      this.shell.status(`Stop ${title}: ${result.message}`, true);
      return;
    }
    let record = result.value;
    for (;;) {
      this.outcomes.set(key, record);
      this.render();
      this.shell.status(stopText(record, title), record.state === 'still_running');
      if (record.state !== 'stopping') break;
      await new Promise((resolve) => setTimeout(resolve, STOP_LOOK_MS));
      const status = await stopStatus(this.shell.api, host.id, entry.session_id);
      if (!status.ok) {
        this.shell.status(`Stop ${title}: ${status.message}`, true);
        break;
      }
      record = status.value;
    }
    this.refresh();
  }
}

addSection({
  id: 'external-hosts',
  title: 'External hosts',
  order: 50,
  build: (body, shell) => new HostsList(body, shell).start(REFRESH_MS),
});
