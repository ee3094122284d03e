// External terminal hosts, through this service: the catalog of hosts and their sessions, a
// session's stop and its outcome, the poll view of a session, and the address of its stream.

const sessionPath = (host, session) =>
  `/api/external/${encodeURIComponent(host)}/${encodeURIComponent(session)}`;

export function catalog(api) {
  return api.call('GET', '/api/external');
}

export function stopSession(api, host, session) {
  return api.call('POST', `${sessionPath(host, session)}/stop`);
}

export function stopStatus(api, host, session) {
  return api.call('GET', `${sessionPath(host, session)}/stop`);
}

// One operation of a poll view ({op: 'open' | 'read' | 'send' | 'close' | 'take_control' |
// 'release_control', ...}).
export function viewOperation(api, host, session, operation) {
  return api.call('POST', `${sessionPath(host, session)}/view`, operation);
}

// The same, sent as the page goes away: kept alive past the page's end, unanswered.
export function viewOperationAsPageGoes(api, host, session, operation) {
  api.callAsPageGoes('POST', `${sessionPath(host, session)}/view`, operation);
}

export function streamUrl(host, session) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host}${sessionPath(host, session)}/stream`;
}

// What a stop record says, for the person.
export function stopText(record, title) {
  switch (record?.state) {
    case 'stopping': return `Stopping ${title}…`;
    case 'stopped': return `Stopped ${title} (${record.owner_state})`;
    case 'still_running': return `${title}: ${record.reason}`;
    case 'none': return `${title}: no stop was asked for`;
    default: return `${title}: unexpected stop record`;
  }
}

// How a host's session is named: its title or name when it has one, else its id.
export function externalTitle(entry) {
  for (const key of ['title', 'name']) {
    if (typeof entry?.[key] === 'string' && entry[key].trim()) return entry[key];
  }
  return typeof entry?.session_id === 'string' ? entry.session_id : 'External session';
}
