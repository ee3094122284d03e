// The owner's paired devices, through this service's device routes: the list with each
// device's answer to the probe, a device's sessions, and its sessions' operations, files and
// resources, which the service relays to the device.

export const UNREACHABLE = 'Device unreachable';
// A relayed reply has to fit the device exchange's 2 MiB: output is read in budgets of 1 MiB
// (its Base64 is about 1.4 MB).
export const DEVICE_READ_BUDGET = 1048576;

const path = (device) => `/api/devices/${encodeURIComponent(device)}`;
const sessionPath = (device, session) => `${path(device)}/sessions/${encodeURIComponent(session)}`;

export function listDevices(api) {
  return api.call('GET', '/api/devices');
}

export function deviceSessions(api, device) {
  return api.call('GET', `${path(device)}/sessions`);
}

export function createDeviceSession(api, device) {
  return api.call('POST', `${path(device)}/sessions`);
}

export function deviceResources(api, device) {
  return api.call('GET', `${path(device)}/resources`);
}

export function uploadToDevice(api, device, session, name, dataBase64) {
  return api.call('POST', `${sessionPath(device, session)}/files`, { name, data_b64: dataBase64 });
}

// A file of this machine, named by its path, sent to a session of the device.
export function forwardToDevice(api, path, device, session) {
  return api.call('POST', '/api/files/forward', { path, device, session });
}

// Whether each device answers, as far as this page has heard: from the list's probe and from
// every relayed call. Listeners hear of each change.
class Reachability {
  constructor() {
    this.states = new Map();
    this.listeners = [];
  }

  set(device, reachable) {
    if (this.states.get(device) === reachable) return;
    this.states.set(device, reachable);
    for (const listener of this.listeners) listener(device, reachable);
  }

  reachable(device) {
    return this.states.get(device) !== false;
  }

  // Returns what ends the listening.
  onChange(listener) {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((other) => other !== listener);
    };
  }

  // What a relayed call's outcome says of its device.
  heard(device, result) {
    if (result.ok) this.set(device, true);
    else if (result.status === 502 && result.message === UNREACHABLE) this.set(device, false);
  }
}

export const reachability = new Reachability();

// The session side of the Api for a terminal tile of a session on a paired device: its
// operations go through the relay, and since no doorbell crosses devices the tile follows the
// output with long reads.
export class DeviceSessionApi {
  constructor(api, device) {
    this.api = api;
    this.device = device;
  }

  async operation(session, operation) {
    const relayed = operation.type === 'read_frames'
      ? { ...operation, max_bytes: Math.min(operation.max_bytes ?? DEVICE_READ_BUDGET, DEVICE_READ_BUDGET) }
      : operation;
    const result = await this.api.call('POST', sessionPath(this.device, session), relayed);
    reachability.heard(this.device, result);
    return result.ok ? result.value : { failure: result.message, status: result.status };
  }

  // An operation sent as the page goes away (the lease given back), unanswered.
  operationAsPageGoes(session, operation) {
    this.api.callAsPageGoes('POST', sessionPath(this.device, session), operation);
  }

  doorbellUrl() {
    return null;
  }
}
