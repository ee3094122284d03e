// The mini bridge: a compact view of the workspace with one terminal and a session picker.
// It takes the size of a session only when the person works in it, and a hidden panel gives
// back its typing control: the person works elsewhere then.
import { Api, takeCapability, followPastedAddress, appHandler, randomBytes } from './api.js';
import { TerminalTile } from './terminal-tile.js';
import { renderNotices } from './tile-view.js';
import { readUiState, viewIdentity } from './ui-state.js';
import { sessionTitle } from './session-names.js';
import { h } from './tile-view.js';
import { askForPasteOnKey } from './paste-key.js';

askForPasteOnKey();

const $ = (id) => document.getElementById(id);

async function main() {
  const capability = takeCapability();
  let opened = null;
  followPastedAddress(() => opened);
  if (!capability) {
    $('gate').hidden = false;
    return;
  }
  const api = new Api(capability);
  const state = await api.uiState();
  if (!state.ok) {
    $('gate-text').textContent = `The service cannot be reached (${state.message}).`;
    $('gate').hidden = false;
    return;
  }
  opened = capability;
  const kind = appHandler() ? 'app' : 'browser';
  const { view } = viewIdentity(kind, {}, randomBytes(8));
  const picker = $('bridge-session');
  let chosen = readUiState(state.value).last_session;
  let tile = null;

  const show = (session) => {
    if (tile && tile.session === session) return;
    tile?.dispose();
    tile = null;
    chosen = session;
    if (!session) return;
    const current = new TerminalTile({ api, session, view, kind, label: 'Mini bridge', sizesWhenShown: false,
                                       onChange: () => renderNotices($('bridge-notices'), current) });
    current.onFocus = () => current.setActive(true);
    current.start($('bridge-body'));
    tile = current;
  };

  const refresh = async () => {
    const reply = await api.sessions();
    if (!reply.ok) return;
    const sessions = reply.value.sessions;
    picker.replaceChildren(...sessions.map((entry) =>
      h('option', { value: entry.session }, `${sessionTitle(entry)}${entry.exited ? ' (exited)' : ''}`)));
    if (!sessions.some((entry) => entry.session === chosen)) chosen = sessions[0]?.session ?? null;
    if (chosen) picker.value = chosen;
    show(chosen);
  };

  picker.addEventListener('change', () => show(picker.value));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'hidden' || !tile) return;
    tile.setActive(false);
    tile.stepAway();
  });
  $('bridge').hidden = false;
  await refresh();
  setInterval(refresh, 5000);
}

main();
