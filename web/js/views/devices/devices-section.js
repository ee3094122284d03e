// The sidebar's list of the owner's paired devices: whether each answers (the service probes
// them for the list), and under each that answers its sessions, to open in a tile, to name or
// to stop once the person confirms; a new session on a device, and its resources where the page
// has a resources view.
import { addSection } from '../../shell/sidebar.js';
import { viewKind } from '../../shell/views.js';
import { addTileActions } from '../../shell/tile-actions.js';
import { listDevices, deviceSessions, createDeviceSession, reachability, UNREACHABLE } from '../../data/devices.js';
import { known, sessionKey, isExternal, placeSessionTitle, readLabels } from './known.js';
import { PlaceList } from './list.js';

const REFRESH_MS = 5000;
const STATE_TEXT = { connected: 'answers', offline: 'offline: Device unreachable', refused: 'refused the pairing' };

class DevicesList extends PlaceList {
  constructor(body, shell) {
    super(body, shell);
    this.empty = 'No paired devices';
    this.needs = 'devices';
    this.devices = [];
    this.sessions = new Map(); // device id -> session entries
    // The first list waits for every device's answer (or its time-out).
    body.append(this.h('div', { class: 'remote-note' }, 'Asking the paired devices…'));
  }

  start() {
    reachability.onChange((id, reachable) => {
      this.follow(id, reachable);
      this.shell.renderTiles();
    });
    this.shell.onStopped(() => this.refresh());
    super.start(REFRESH_MS);
  }

  // The paired devices are those of the service's start: listed once (the list waits for every
  // device's probe), then each device is asked for its sessions on its own, side by side, and
  // shown as it answers, so that one that hangs holds back no other.
  async load() {
    if (!this.listed) {
      const result = await listDevices(this.shell.api);
      this.failed = result.ok ? null : `Devices not listed: ${result.message}`;
      if (!result.ok) return;
      this.listed = true;
      this.devices = result.value.devices.filter((device) => !device.local);
      for (const device of this.devices) {
        known.devices.set(device.id, device);
        if (device.state !== 'refused') reachability.set(device.id, device.state === 'connected');
      }
      this.render();
      await Promise.all(this.devices.filter((device) => device.state === 'connected').map((device) => this.loadDevice(device)));
      return;
    }
    await Promise.all(this.devices.map((device) => this.loadDevice(device)));
  }

  // What a tile's call heard of a device shows in its row at once, not at the next refresh: a
  // device that stopped answering is offline here as in its tiles, and one that answers again
  // is asked for its sessions. A row that still said "answers" had a person type into a tile
  // whose typing had not yet started again.
  follow(id, reachable) {
    const device = this.devices.find((entry) => entry.id === id);
    if (!device || device.state === 'refused') return;
    if (!reachable && device.state === 'connected') {
      device.state = 'offline';
      device.can_create = false;
      this.render();
    } else if (reachable && device.state === 'offline') {
      this.loadDevice(device);
    }
  }

  async loadDevice(device) {
    const listed = await deviceSessions(this.shell.api, device.id);
    reachability.heard(device.id, listed);
    if (listed.ok) {
      device.state = 'connected';
      device.can_create = listed.value.can_create === true;
      const entries = Array.isArray(listed.value.sessions) ? listed.value.sessions : [];
      this.sessions.set(device.id, entries);
      for (const entry of entries) known.deviceSessions.set(sessionKey(device.id, entry.session), entry);
    } else {
      device.state = listed.status === 502 && listed.message === UNREACHABLE ? 'offline' : 'refused';
      device.can_create = false;
    }
    if ([...this.sessions.values()].some((entries) => entries.length > 0)) await readLabels(this.shell.api);
    this.render();
  }

  places() {
    return this.devices;
  }

  signature() {
    return [this.devices, [...this.sessions], [...known.labels]];
  }

  entries() {
    return this.devices.map((device) => this.renderDevice(device));
  }

  renderDevice(device) {
    const { h } = this;
    const answers = device.state === 'connected';
    const sessions = answers ? this.sessions.get(device.id) || [] : [];
    const create = h('button', { type: 'button', 'data-act': 'new-remote', onclick: () => this.create(device) }, 'New session');
    create.disabled = !answers || !device.can_create;
    const actions = [create];
    // The resources view, where the page has one, shows a device's processes too.
    if (viewKind('resources')) {
      const resources = h('button', { type: 'button', 'data-act': 'resources',
        onclick: () => this.shell.openView('resources', { kind: 'global' }, { device: device.id }) }, 'Resources');
      resources.disabled = !answers;
      actions.push(resources);
    }
    return h('li', { class: `remote-place ${device.state}`, 'data-device': device.id },
      h('div', { class: 'remote-row' }, h('span', { class: 'dot' }),
        h('span', { class: 'name' }, device.name),
        h('span', { class: 'state' }, STATE_TEXT[device.state] || device.state)),
      h('div', { class: 'remote-acts' }, ...actions),
      h('ul', { class: 'remote-sessions' }, ...sessions.map((entry) => {
        const title = placeSessionTitle(device.id, entry.session);
        return h('li', {}, h('div', { class: 'remote-line' },
          h('button', { type: 'button', class: 'remote-session', 'data-session': entry.session,
                        onclick: () => this.shell.openSession(entry.session, device.id) },
            title, entry.exited ? h('span', { class: 'badge' }, 'exited') : ''),
          this.renameButton(device.id, entry.session, title),
          h('button', { type: 'button', class: 'remote-stop', 'data-act': 'stop', title: 'Stop session',
                        'aria-label': `Stop ${title}`,
                        onclick: () => this.shell.stopSession(entry.session, device.id) }, '■')));
      })));
  }

  async create(device) {
    const result = await createDeviceSession(this.shell.api, device.id);
    reachability.heard(device.id, result);
    if (!result.ok) {
      this.shell.status(`Session not created on ${device.name}: ${result.message}`, true);
      return;
    }
    await this.refresh();
    this.shell.openSession(result.value.session, device.id);
  }
}

// A tile of a device's session stops it from its head too.
addTileActions(({ tile, shell }) => (tile.session && tile.device && !isExternal(tile.device)
  ? [['stop', 'Stop session', '■', () => shell.stopSession(tile.session, tile.device)]] : []));

addSection({
  id: 'devices',
  title: 'Devices',
  order: 40,
  build: (body, shell) => new DevicesList(body, shell).start(),
});
