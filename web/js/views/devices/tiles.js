// Tiles of sessions elsewhere, as the workspace shows them: a paired device's session in a
// terminal tile whose operations go through the relay, an external host's session in a tile
// of its stream; their titles, the line that says where they are and whether the device
// answers, the files sent to them, and the last one shown brought back after a reload.
import { h } from '../../tile-view.js';
import { isDeviceId, isExternalSessionId, isSessionId } from '../../layout.js';
import {
  DeviceSessionApi, reachability, UNREACHABLE, deviceSessions, uploadToDevice, forwardToDevice,
} from '../../data/devices.js';
import { catalog } from '../../data/external.js';
import { ExternalTile } from './external-tile.js';
import { DeviceTile } from './device-tile.js';
import { isExternal, placeSessionTitle, placeName } from './known.js';

// The terminal of a tile whose session is elsewhere, or null for a session of this machine.
export function remoteTerminal(tile, options) {
  if (!tile.device) return null;
  if (isExternal(tile.device)) {
    return new ExternalTile({ ...options, host: tile.device, session: tile.session });
  }
  return new DeviceTile(options, tile.device);
}

export function remoteTitle(tile) {
  return `${placeSessionTitle(tile.device, tile.session)} · ${placeName(tile.device)}`;
}

// The line under a remote tile's head: where its session is, and whether its device answers.
// A device that answers again takes its earlier notices of output not read with it; those of
// keys not sent stay, for they say what was lost.
export function markRemoteTile(element, tile, terminal) {
  let line = element.querySelector('.tile-remote');
  if (!tile.device || !tile.session) {
    line?.remove();
    element.classList.remove('unreachable');
    return;
  }
  if (!line) {
    line = h('div', { class: 'tile-remote', role: 'status' });
    element.querySelector('.tile-head').after(line);
  }
  const reachable = isExternal(tile.device) || reachability.reachable(tile.device);
  element.classList.toggle('unreachable', !reachable);
  const outputNotRead = ({ text }) => text.startsWith('Output not read: ') && text.includes(UNREACHABLE);
  if (reachable && terminal?.status.notices.some(outputNotRead)) {
    terminal.status.notices = terminal.status.notices.filter((notice) => !outputNotRead(notice));
  }
  const where = isExternal(tile.device) ? `External host ${placeName(tile.device)}` : `On ${placeName(tile.device)}`;
  const parts = [where];
  if (!reachable) parts.push(UNREACHABLE);
  if (terminal?.controlLine) parts.push(terminal.controlLine());
  const text = parts.join(' · ');
  if (line.textContent !== text) line.textContent = text;
}

// Stops a session of a paired device: the device's service answers once its program ended.
export function stopRemote(api, device, session) {
  return new DeviceSessionApi(api, device).operation(session, { type: 'stop' });
}

export function remoteUpload(api, device, session, name, dataBase64) {
  if (isExternal(device)) return { ok: false, message: 'Files cannot be sent to a session of an external host' };
  return uploadToDevice(api, device, session, name, dataBase64);
}

export function remoteForward(api, path, device, session) {
  if (isExternal(device)) return { ok: false, message: 'Files cannot be sent to a session of an external host' };
  return forwardToDevice(api, path, device, session);
}

// The session shown last, when it was elsewhere and is still there, comes back.
export async function reopenRemote(shell, uiState) {
  const { last_device: device, last_session: session } = uiState;
  if (!isDeviceId(device) || shell.focusedSession()) return;
  if (isExternal(device)) {
    if (!isExternalSessionId(session)) return;
    const result = await catalog(shell.api);
    const host = result.ok && result.value.hosts.find((entry) => entry.id === device);
    if (host?.sessions.some((entry) => entry?.session_id === session) && !shell.focusedSession()) {
      shell.openSession(session, device);
    }
    return;
  }
  if (!isSessionId(session)) return;
  const result = await deviceSessions(shell.api, device);
  if (result.ok && result.value.sessions?.some((entry) => entry.session === session) && !shell.focusedSession()) {
    shell.openSession(session, device);
  }
}
