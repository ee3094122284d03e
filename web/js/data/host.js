// Reads of the host this service runs on, where it hosts them (a service started with
// --host-read-socket): code (GET /api/code), code context (GET /api/code/context) and voice
// recordings (GET /api/voice, in ranges), and the same of a paired device's host; and the iTerm
// bridge (POST /api/iterm), where the service runs one. A service without them answers 404 or
// 503, and the page then offers nothing.

export const CODE_KEYS = ['room', 'repo', 'op', 'ref', 'path', 'limit', 'skip'];
export const CONTEXT_KEYS = ['view', 'channel'];
export const VOICE_KEYS = ['say', 'plan', 'part', 'replay', 'id'];

// Statuses that say the service has no such reads or bridge here (or not for a shared view).
const ABSENT = [403, 404, 503];

// A value as the service takes it: letters, digits and "%._~+-*" only, so everything else is
// percent-encoded.
export function encodeValue(text) {
  return encodeURIComponent(text).replace(/[!'()]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

// The query of the keys that have a value, in the order of `keys`.
export function queryOf(keys, values) {
  return keys.filter((key) => typeof values[key] === 'string' && values[key] !== '')
    .map((key) => `${key}=${encodeValue(values[key])}`).join('&');
}

const withQuery = (path, query) => (query ? `${path}?${query}` : path);

// Where a read goes: this service's host, or (`device`: a paired device's id) that device's host,
// which this service asks on the page's behalf.
const base = (device) => (device && device !== 'local' ? `/api/devices/${encodeURIComponent(device)}` : '/api');

export function readCode(api, values, device = null) {
  return api.read(withQuery(`${base(device)}/code`, queryOf(CODE_KEYS, values)));
}

export function readContext(api, values, device = null) {
  return api.read(withQuery(`${base(device)}/code/context`, queryOf(CONTEXT_KEYS, values)));
}

// A recording is read in pieces: a reply of the service, or of a device on its behalf, holds
// at most 2 MiB with its head.
export const VOICE_PIECE = 1048576;
const VOICE_PIECES = 1024;

// The whole recording, piece by piece, as one reply (status 200), or the first refusal. A host
// that answers without a range gave it whole; one that stops short of the length it named
// leaves what came as a part (status 206).
export async function readVoice(api, values, device = null) {
  const path = withQuery(`${base(device)}/voice`, queryOf(VOICE_KEYS, values));
  const pieces = [];
  let type = '';
  let start = 0;
  for (let count = 0; count < VOICE_PIECES; count++) {
    const result = await api.read(path, { Range: `bytes=${start}-${start + VOICE_PIECE - 1}` });
    if (!result.ok) return result;
    if (result.status !== 206) return { ok: true, status: result.status, type: result.type, body: result.body };
    type ||= result.type;
    pieces.push(result.body);
    const range = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(result.range);
    const whole = (status) => ({ ok: true, status, type, body: new Blob(pieces, { type }) });
    if (!range || Number(range[1]) !== start) return whole(206);
    start = Number(range[2]) + 1;
    const length = range[3] === '*' ? null : Number(range[3]);
    if (length === null ? result.body.size < VOICE_PIECE : start >= length) return whole(200);
    if (result.body.size === 0) return whole(206);
  }
  return { ok: true, status: 206, type, body: new Blob(pieces, { type }) };
}

// Whether this service (or the paired device `device`) reads code and voice of its host. A
// device that cannot be reached offers nothing now.
export async function hostReadsOffered(api, device = null) {
  const result = await api.read(`${base(device)}/code/context`);
  if (device && result.status === 502 && result.message === 'Device unreachable') return false;
  return result.ok || !ABSENT.includes(result.status);
}

export function iterm(api, action, id = null, text = null) {
  return api.call('POST', '/api/iterm', { action, id, text });
}

// The iTerm sessions of a "list" reply: an array of them, or {sessions: [...]}; each {id, title}.
export function itermSessions(reply) {
  const list = Array.isArray(reply) ? reply : Array.isArray(reply?.sessions) ? reply.sessions : [];
  return list.filter((entry) => entry && typeof entry.id === 'string')
    .map((entry) => ({ id: entry.id, title: String(entry.title ?? entry.name ?? entry.id) }));
}

// The text of a "screen" reply: the text itself, or {text}, {screen} or {lines: [...]}; null
// when the bridge answered with something else.
export function itermScreen(reply) {
  if (typeof reply === 'string') return reply;
  if (typeof reply?.text === 'string') return reply.text;
  if (typeof reply?.screen === 'string') return reply.screen;
  if (Array.isArray(reply?.lines)) return reply.lines.map(String).join('\n');
  return null;
}

// The bridge's own refusal in a reply ({error}), or null.
export function itermError(reply) {
  return reply && typeof reply === 'object' && typeof reply.error === 'string' ? reply.error : null;
}

export { ABSENT };
