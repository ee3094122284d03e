// What the service reads of the agents that run in sessions: the transcript's events and
// conversation pages of a session bound to an agent, and the presence journal of agent seats.
// Each call answers {ok, value} or {ok: false, message} with the service's own text.

// Far past any transcript's end: the service answers from the end, with no events, which tells
// whether the session is bound and where its transcript ends now.
const AT_THE_END = Number.MAX_SAFE_INTEGER;

export function events(api, session, { after = 0, tail = 0 } = {}) {
  const query = new URLSearchParams({ after: String(after), tail: String(tail) });
  return api.call('GET', `/api/sessions/${encodeURIComponent(session)}/events?${query}`);
}

// Whether the session runs an agent: {ok, bound, mind}.
export async function binding(api, session) {
  const result = await events(api, session, { after: AT_THE_END });
  if (!result.ok) return result;
  return { ok: true, bound: result.value.bound === true, mind: result.value.mind ?? null };
}

export function conversation(api, session, before = null) {
  const query = before === null ? '' : `?before=${before}`;
  return api.call('GET', `/api/sessions/${encodeURIComponent(session)}/conversation${query}`);
}

export function presence(api) {
  return api.call('GET', '/api/presence');
}
