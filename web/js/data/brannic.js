// The owner's Brannic rooms as the service reads and writes them. Every call answers
// {ok, value} or {ok: false, status, message}, the message being the service's own sentence.

const enc = encodeURIComponent;

// The catalog's answer on a device where the owner has no Brannic seat.
export const NO_SEAT = 'No owner Brannic seat configured on this device';

export const REACTIONS = ['go', 'no', 'seen', 'ack', 'stuck', 'done'];

export const rooms = (api) => api.call('GET', '/api/brannic/rooms');
export const inbox = (api) => api.call('GET', '/api/brannic/inbox');
export const waiting = (api) => api.call('GET', '/api/brannic/waiting');
export const message = (api, id) => api.call('GET', `/api/brannic/messages/${enc(id)}`);

export function thread(api, id, before = null) {
  const query = before === null ? '' : `?before=${before}`;
  return api.call('GET', `/api/brannic/threads/${enc(id)}${query}`);
}

export const roomView = (api, room, view) => api.call('GET', `/api/brannic/rooms/${enc(room)}/${enc(view)}`);

export const messageStates = (api, room, subject) =>
  api.call('GET', `/api/brannic/rooms/${enc(room)}/message-states/${enc(subject)}`);

// A thread's id and a message-state subject of a room, as the service accepts them.
export const isThreadId = (id) => typeof id === 'string' && id.startsWith('OBS-');
export const isStateSubject = (room, id) => typeof id === 'string' && id.startsWith(`OBS-${room}-`);

// A new operation id for a post: a repeat of the same post carries the same one, so that Brannic
// writes it once however often it is sent.
export function newOperationId(randomBytes) {
  return `qel-say-${Array.from(randomBytes, (byte) => byte.toString(16).padStart(2, '0')).join('')}`;
}

// Posts into a room. Answers one of:
//   {outcome: 'sent', value}                the post is confirmed (read back as sent);
//   {outcome: 'not-sent', message}          nothing was posted;
//   {outcome: 'unconfirmed', message}       it may or may not have been posted: the same
//                                           operation id may be sent again, never a new one.
export async function say(api, room, { text, opId, reply = null }) {
  const body = { text, op_id: opId };
  if (reply) body.reply = reply;
  const result = await api.call('POST', `/api/brannic/rooms/${enc(room)}/say`, body);
  if (result.ok && result.value?.ok === true) return { outcome: 'sent', value: result.value };
  if (result.ok && result.value?.not_sent === true) {
    return { outcome: 'not-sent', message: result.value.error || 'Not sent' };
  }
  // A refusal before the post (attach-only, a body the service cannot read) posted nothing.
  if (!result.ok && (result.status === 400 || result.status === 403 || result.status === 422)) {
    return { outcome: 'not-sent', message: result.message };
  }
  return { outcome: 'unconfirmed', message: result.ok ? 'Unexpected reply from the service' : result.message };
}

export function react(api, { room, id, kind, why = '' }) {
  const body = { room, id, kind };
  if (why) body.why = why;
  return api.call('POST', '/api/brannic/react', body);
}
