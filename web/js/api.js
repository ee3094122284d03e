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

  // A name for a session of this machine, or of the paired device or external host `device`.
  saveLabel(session, name, device = 'local') {
    return this.call('POST', '/api/session-labels', { device, id: session, name });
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

const CAPABILITY = /^[0-9a-fA-F]{64}$/;
const KEPT_KEY = 'qel.workspace.kept';

// The capability arrives in the address's fragment; the fragment leaves the address bar at once
// so that it is not kept in history, bookmarks or screenshots. Without a fragment (a reload) it
// is the one kept for this tab; a fragment that holds no capability opens nothing.
export function takeCapability() {
  const fragment = location.hash.replace(/^#/, '');
  if (!location.hash) return keptCapability();
  dropFragment();
  if (!CAPABILITY.test(fragment)) return null;
  keepForTab(fragment);
  return fragment;
}

// An address pasted into a tab that shows a page changes only its fragment (in a new entry of
// the tab's history): a capability in it is kept for the tab, and the page loads again with it
// unless it is the one `current()` that the page works with.
export function followPastedAddress(current) {
  window.addEventListener('hashchange', () => {
    const fragment = location.hash.replace(/^#/, '');
    if (!location.hash) return;
    dropFragment();
    if (!CAPABILITY.test(fragment)) return;
    keepForTab(fragment);
    if (fragment !== current()) location.reload();
  });
}

function dropFragment() {
  history.replaceState(history.state, '', location.pathname + location.search);
}

// Kept for the tab's life, so that a reload keeps the workspace: masked by a random pad in the
// tab's session storage, the pad in the page's own history entry, so that neither holds it
// alone; both end with the tab, and nothing of it is written to lasting storage by the page.
function keepForTab(capability) {
  const pad = randomBytes(capability.length);
  const masked = Uint8Array.from(capability, (c, index) => c.charCodeAt(0) ^ pad[index]);
  try {
    sessionStorage.setItem(KEPT_KEY, hexOf(masked));
    history.replaceState({ ...(history.state ?? {}), qelPad: hexOf(pad) }, '', location.pathname + location.search);
  } catch {
    // no storage for this tab: a reload shows the gate again
  }
}

function keptCapability() {
  let masked;
  try {
    masked = bytesOf(sessionStorage.getItem(KEPT_KEY));
  } catch {
    return null;
  }
  const pad = bytesOf(history.state?.qelPad);
  if (!masked || !pad || masked.length !== pad.length) return null;
  const capability = String.fromCharCode(...masked.map((byte, index) => byte ^ pad[index]));
  return CAPABILITY.test(capability) ? capability : null;
}

const hexOf = (bytes) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');

function bytesOf(hex) {
  if (typeof hex !== 'string' || !/^(?:[0-9a-f]{2})+$/.test(hex)) return null;
  return Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16));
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
