// What the page last heard of the owner's other devices and external hosts: their names and
// states and their sessions, as the sidebar's lists fetched them. Tiles take their titles from
// here.

export const known = {
  devices: new Map(), // id -> device entry of GET /api/devices
  deviceSessions: new Map(), // "device/id" -> session entry
  hosts: new Map(), // id -> host entry of GET /api/external
  hostSessions: new Map(), // "host/session_id" -> session entry
};

export function isExternal(device) {
  return typeof device === 'string' && device.startsWith('external-');
}

export function sessionKey(device, session) {
  return `${device}/${session}`;
}
