// What the page last heard of the owner's other devices and external hosts: their names and
// states, their sessions, as the sidebar's lists fetched them, and the names this service keeps
// for those sessions. Tiles take their titles from here.
import { sessionTitle } from '../../session-names.js';
import { externalTitle } from '../../data/external.js';

export const known = {
  devices: new Map(), // id -> device entry of GET /api/devices
  deviceSessions: new Map(), // "device/id" -> session entry
  hosts: new Map(), // id -> host entry of GET /api/external
  hostSessions: new Map(), // "host/session_id" -> session entry
  labels: new Map(), // "device/id" -> the name given here to a session of a device or host
};

export function isExternal(device) {
  return typeof device === 'string' && device.startsWith('external-');
}

export function sessionKey(device, session) {
  return `${device}/${session}`;
}

// How a session of a device or host is named: the name given here, else the one its device
// or host gives it, else its id.
export function placeSessionTitle(device, session) {
  const key = sessionKey(device, session);
  const label = known.labels.get(key);
  if (label) return label;
  if (isExternal(device)) return externalTitle(known.hostSessions.get(key) || { session_id: session });
  return sessionTitle(known.deviceSessions.get(key) || { session });
}

export function placeName(device) {
  return (isExternal(device) ? known.hosts : known.devices).get(device)?.name || device;
}

let reading = null;
let readAt = 0;

// The names this service keeps for sessions of other devices and hosts, read again at most
// every few seconds (`now`: at once) and one read at a time.
export function readLabels(api, now = false) {
  if (reading) return reading;
  if (!now && Date.now() - readAt < 4000) return Promise.resolve();
  reading = api.labels().then((result) => {
    readAt = Date.now();
    if (!result.ok || !result.value || typeof result.value !== 'object') return;
    known.labels = new Map(Object.entries(result.value).filter(([key, name]) =>
      !key.startsWith('local/') && typeof name === 'string'));
  }).finally(() => {
    reading = null;
  });
  return reading;
}
