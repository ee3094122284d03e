// The service's HTTP API as the pages use it. The capability stays in this object's private
// field: it goes out only in the Authorization header and the doorbell's first message.

export class Api {
  #capability;

  constructor(capability) {
    this.#capability = capability;
  }

  // Returns {ok, status, value} for a JSON reply, {ok: false, status, message} otherwise. The
  // body goes as JSON, or as it is when its `contentType` is given.
  async call(method, path, body, contentType) {
    const headers = { Authorization: `Bearer ${this.#capability}` };
    const init = { method, headers, cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = contentType || 'application/json';
      init.body = contentType ? body : JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch {
      return { ok: false, status: 0, message: 'The service cannot be reached' };
    }
    const text = await response.text().catch(() => '');
    if (!response.ok) {
      return { ok: false, status: response.status, message: text.trim() || statusText(response.status) };
    }
    try {
      return { ok: true, status: response.status, value: JSON.parse(text) };
    } catch {
      return { ok: false, status: response.status, message: 'Unexpected reply from the service' };
    }
  }

  // A request sent as the page goes away: kept alive past the page's end, unanswered.
  callAsPageGoes(method, path, body) {
    fetch(path, {
      method, keepalive: true, cache: 'no-store', body: JSON.stringify(body),
      headers: { Authorization: `Bearer ${this.#capability}`, 'Content-Type': 'application/json' },
    }).catch(() => {});
  }

  // A read whose reply goes on as it came (code, voice): {ok, status, type, range, body: Blob},
  // or {ok: false, status, message}.
  async read(path, headers = {}) {
    let response;
    try {
      response = await fetch(path, { headers: { ...headers, Authorization: `Bearer ${this.#capability}` },
                                     cache: 'no-store' });
    } catch {
      return { ok: false, status: 0, message: 'The service cannot be reached' };
    }
    if (!response.ok) {
      const text = await response.text().catch(() => '');
      return { ok: false, status: response.status, message: text.trim() || statusText(response.status) };
    }
    return { ok: true, status: response.status, type: response.headers.get('content-type') || '',
             range: response.headers.get('content-range') || '', body: await response.blob() };
  }

  sessions() {
    return this.call('GET', '/api/sessions');
  }

  createSession() {
    return this.call('POST', '/api/sessions');
  }

  // One wire operation; the reply is the keeper's response, or {failure} when the request failed.
  async operation(session, operation) {
    const result = await this.call('POST', `/api/sessions/${encodeURIComponent(session)}`, operation);
    return result.ok ? result.value : { failure: result.message, status: result.status };
  }

  // One wire operation sent as the page goes away: kept alive past the page's end, unanswered.
  operationAsPageGoes(session, operation) {
    this.callAsPageGoes('POST', `/api/sessions/${encodeURIComponent(session)}`, operation);
  }

  labels() {
    return this.call('GET', '/api/session-labels');
  }

  saveLabel(session, name) {
    return this.call('POST', '/api/session-labels', { device: 'local', id: session, name });
  }

  uiState() {
    return this.call('GET', '/api/ui-state');
  }

  saveUiState(state) {
    return this.call('POST', '/api/ui-state', state);
  }

  upload(session, name, dataBase64) {
    return this.call('POST', `/api/sessions/${encodeURIComponent(session)}/files`,
                     { name, data_b64: dataBase64 });
  }

  forward(path, session) {
    return this.call('POST', '/api/files/forward', { path, device: 'local', session });
  }

  doorbellUrl(session) {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    return `${scheme}://${location.host}/api/sessions/${encodeURIComponent(session)}/doorbell`;
  }

  authMessage() {
    return JSON.stringify({ type: 'auth', token: this.#capability });
  }

  // A pop-out window of this workspace gets the capability from its opener, never by URL.
  grantTo() {
    return this.#capability;
  }
}

function statusText(status) {
  return status === 401 ? 'The workspace address is not valid for this service' : `HTTP ${status}`;
}

// The capability arrives in the address's fragment, once; the fragment leaves the address bar
// at once so that it is not kept in history, bookmarks or screenshots.
export function takeCapability() {
  const fragment = location.hash.replace(/^#/, '');
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
  return /^[0-9a-fA-F]{64}$/.test(fragment) ? fragment : null;
}

export function appHandler() {
  return window.webkit?.messageHandlers?.qelWorkspace ?? null;
}

export function postToApp(message) {
  const handler = appHandler();
  if (handler) handler.postMessage(message);
}

export function randomBytes(count) {
  return crypto.getRandomValues(new Uint8Array(count));
}
