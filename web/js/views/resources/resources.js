// Where this machine's memory and CPU go, as a "resources" tile: the machine's figures, a chart
// of the last hour where the monitor keeps history, the process trees of the workspace's sessions
// and agents, the services, every other owner group, and the listening ports. It reads the
// monitor's newest snapshot again every few seconds while it is shown.
import { registerView } from '../../shell/views.js';
import { addViewSection } from '../../shell/sidebar.js';
import { sessionTitle } from '../../session-names.js';
import { deviceResources } from '../../data/devices.js';
import { readResources, attribute, lastHour, bytesText, percentText, memoryOf } from '../../data/resources.js';
import { morphChildren } from '../../shell/morph.js';

const REFRESH_MS = 3000;
const OTHER_SHOWN = 40;
// How the monitor's issue begins when the user's services could not be listed.
const SERVICE_LISTING = '/usr/bin/systemctl ';
const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attributes = {}) {
  const element = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  return element;
}

// CPU and memory of the last hour as two lines over the same time.
function chart(points, memoryTotal) {
  const width = 600;
  const height = 90;
  const box = svg('svg', { viewBox: `0 0 ${width} ${height}`, class: 'resource-chart', role: 'img',
                           'aria-label': 'CPU and memory over the last hour' });
  box.append(svg('rect', { x: 0, y: 0, width, height, class: 'chart-ground' }));
  if (points.length < 2) return box;
  const first = points[0].at;
  const span = Math.max(1, points[points.length - 1].at - first);
  const line = (value, kind) => svg('polyline', {
    class: kind,
    points: points.map((point) => `${((point.at - first) / span * width).toFixed(1)},${(height - 2 - value(point) * (height - 4)).toFixed(1)}`).join(' '),
  });
  box.append(line((point) => Math.min(1, Math.max(0, (point.cpu ?? 0) / 100)), 'chart-cpu'));
  if (memoryTotal > 0) box.append(line((point) => Math.min(1, (point.memory ?? 0) / memoryTotal), 'chart-memory'));
  return box;
}

// `device`: a paired device's id, whose service answers for its machine; none for this machine.
class ResourcesView {
  constructor(element, shell, device) {
    this.shell = shell;
    this.device = device || null;
    this.element = element;
    const { h } = shell;
    this.h = h;
    this.message = h('p', { class: 'view-message', role: 'status', 'data-role': 'resources-message' });
    this.retry = h('button', { type: 'button', 'data-act': 'resources-read', onclick: () => this.read() }, 'Try again');
    this.retry.hidden = true;
    // Redrawn in place (a selected port or path stays selected); its group buttons answer here.
    this.body = h('div', { class: 'resources-body', 'data-role': 'resources-body' });
    this.body.addEventListener('click', (event) => {
      const key = event.target.closest('[data-toggle]')?.dataset.toggle;
      if (!key) return;
      if (this.open.has(key)) this.open.delete(key);
      else this.open.add(key);
      this.draw(this.snapshot);
    });
    element.append(h('div', { class: 'owner-view resources-view' },
      h('header', { class: 'view-head' }, h('h2', {}, resourcesTitle(this.device))), this.message, this.retry, this.body));
    this.open = new Set(); // the entries whose processes are shown
    this.timer = setInterval(() => this.tick(), REFRESH_MS);
    this.read();
  }

  tick() {
    if (!this.failed && !this.reading && this.element.isConnected && document.visibilityState === 'visible') this.read();
  }

  async read() {
    this.reading = true;
    this.retry.hidden = true;
    const result = this.device ? await deviceResources(this.shell.api, this.device) : await readResources(this.shell.api);
    this.reading = false;
    if (this.disposed) return;
    if (!result.ok) {
      // Shown as it came; read again only when the person asks.
      this.failed = true;
      this.retry.hidden = false;
      this.message.textContent = result.message;
      this.message.classList.add('error');
      return;
    }
    this.failed = false;
    this.message.classList.remove('error');
    this.draw(result.value);
  }

  draw(snapshot) {
    const { h } = this;
    this.snapshot = snapshot;
    if (!snapshot || typeof snapshot !== 'object' || !Array.isArray(snapshot.processes)) {
      this.message.textContent = snapshot?.state === 'starting'
        ? 'The resource monitor is starting…' : 'The resource monitor gives no snapshot';
      this.body.replaceChildren();
      return;
    }
    const listed = Array.isArray(snapshot.issues) ? snapshot.issues.filter((text) => typeof text === 'string') : [];
    // The user's service manager not answering (no systemd for the user here) is no fault of the
    // machine: it only leaves the services unnamed, which their table says.
    const unnamed = listed.filter((text) => text.startsWith(SERVICE_LISTING));
    const issues = listed.filter((text) => !unnamed.includes(text));
    this.message.textContent = snapshot.at ? `Updated ${new Date(snapshot.at * 1000).toLocaleTimeString()}` : '';
    // The sessions listed here are this machine's: a device's processes are told apart by their groups.
    const sessions = this.device ? [] : [...this.shell.sessions().values()].filter((entry) => Number.isInteger(entry.pid))
      .map((entry) => ({ session: entry.session, pid: entry.pid, title: sessionTitle(entry) }));
    const found = attribute(snapshot, sessions);
    const points = lastHour(snapshot);
    const machine = h('div', { class: 'resource-machine', 'data-role': 'resources-machine', 'data-key': 'machine' },
      h('span', {}, String(snapshot.host ?? '')),
      h('span', {}, `${snapshot.cores ?? '?'} cores`),
      h('span', {}, `CPU ${percentText(snapshot.cpu)}`),
      h('span', {}, `Memory ${bytesText(snapshot.memory_used)} of ${bytesText(snapshot.memory_total)}`),
      h('span', {}, `Swap ${bytesText(snapshot.swap_used)}`));
    const parts = [machine];
    if (issues.length) parts.push(h('ul', { class: 'resource-issues', 'data-key': 'issues' }, ...issues.map((text) => h('li', {}, text))));
    if (points.length >= 2) {
      parts.push(h('div', { class: 'resource-history', 'data-key': 'history' }, h('h3', {}, 'Last hour'), chart(points, snapshot.memory_total),
        h('p', { class: 'legend' }, h('span', { class: 'key-cpu' }, 'CPU'), ' ', h('span', { class: 'key-memory' }, 'memory'))));
    }
    parts.push(this.table('Sessions', 'sessions', found.sessions, 'No session of this workspace runs here'),
               this.table('Agents', 'agents', found.agents, 'No agent runs in a session'),
               this.table('Services', 'services', found.services, unnamed.length
                 ? `Services are not named here: ${unnamed[0]} (the user's service manager, systemctl --user, did not answer)`
                 : 'No service found'),
               this.table('Other', 'other', found.other.slice(0, OTHER_SHOWN), 'Nothing else'),
               this.ports(found.ports, snapshot.services));
    morphChildren(this.body, h('div', {}, ...parts));
  }

  table(title, kind, entries, empty) {
    const { h } = this;
    const rows = [];
    for (const entry of entries) {
      const key = `${kind}:${entry.id}`;
      const toggle = h('button', { type: 'button', class: 'link', 'aria-expanded': String(this.open.has(key)),
                                   'data-toggle': key }, entry.name);
      rows.push(h('tr', { class: 'group', 'data-group': entry.id, 'data-key': `group:${entry.id}` },
        h('td', {}, toggle), h('td', { class: 'num' }, String(entry.count)), h('td', { class: 'num' }, percentText(entry.cpu)),
        h('td', { class: 'num' }, bytesText(entry.memory)), h('td', { class: 'mono' }, entry.ports.join(' '))));
      const shown = kind === 'sessions' || kind === 'agents' || this.open.has(key);
      if (!shown) continue;
      for (const process of entry.processes) {
        rows.push(h('tr', { class: 'process', 'data-pid': String(process.pid), 'data-key': `process:${process.pid}` },
          h('td', { class: 'indent' }, `${process.name} `, h('span', { class: 'muted' }, String(process.pid))),
          h('td', {}), h('td', { class: 'num' }, percentText(process.cpu)), h('td', { class: 'num' }, bytesText(memoryOf(process))),
          h('td', { class: 'mono' }, (process.ports || []).join(' '))));
      }
    }
    const body = rows.length ? rows : [h('tr', {}, h('td', { class: 'muted', colspan: '5' }, empty))];
    return h('section', { 'data-role': `resources-${kind}`, 'data-key': kind }, h('h3', {}, title),
      h('table', {}, h('thead', {}, h('tr', {}, h('th', {}, 'Name'), h('th', { class: 'num' }, 'Processes'),
        h('th', { class: 'num' }, 'CPU'), h('th', { class: 'num' }, 'Memory'), h('th', {}, 'Ports'))), h('tbody', {}, ...body)));
  }

  ports(ports, services) {
    const { h } = this;
    const rows = ports.map((port) => h('tr', { 'data-port': port.address, 'data-key': `port:${port.address}:${port.pid}` },
      h('td', { class: 'mono' }, port.address), h('td', {}, `${port.name} `, h('span', { class: 'muted' }, String(port.pid))),
      h('td', {}, port.owner), h('td', {}, port.service ?? '')));
    const known = Array.isArray(services) ? services : [];
    return h('section', { 'data-role': 'resources-ports', 'data-key': 'ports' }, h('h3', {}, 'Listening ports'),
      h('table', {}, h('thead', {}, h('tr', {}, h('th', {}, 'Address'), h('th', {}, 'Process'), h('th', {}, 'Belongs to'),
        h('th', {}, 'Service'))),
      h('tbody', {}, ...(rows.length ? rows : [h('tr', {}, h('td', { class: 'muted', colspan: '4' }, 'No listening port found'))]))),
      known.length ? h('p', { class: 'muted' }, `Services: ${known.map((service) =>
        `${service.label}${Number.isInteger(service.pid) ? ` (pid ${service.pid})` : ''}`).join(', ')}`) : '');
  }

  dispose() {
    this.disposed = true;
    clearInterval(this.timer);
  }
}

function resourcesTitle(device) {
  return device ? `Resources of ${device}` : 'Resources';
}

registerView('resources', {
  title: (scope, params) => resourcesTitle(params.device),
  mount(element, { shell, params }) {
    return new ResourcesView(element, shell, typeof params.device === 'string' ? params.device : null);
  },
});

addViewSection({ id: 'resources', title: 'Machine', order: 30, type: 'resources', label: 'Resources' });
