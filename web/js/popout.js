// A tile in a window of its own. It gets its session and the capability from the workspace
// that opened it (never from its address), names its window after the tile, and goes back
// into the workspace when it is docked or closed.
import { Api } from './api.js';
import { TerminalTile } from './terminal-tile.js';
import { renderNotices, presenceText } from './tile-view.js';
import { catchKeysAhead, handKeysTo, notSentText } from './keys-ahead.js';
import { askForPasteOnKey } from './paste-key.js';

// Keys typed into the new window from the page's first script on wait for its terminal.
const keysAhead = catchKeysAhead();
askForPasteOnKey();

const $ = (id) => document.getElementById(id);

function broker() {
  try {
    return window.opener?.qelPopoutBroker ?? null;
  } catch {
    return null;
  }
}

function main() {
  const previous = window.name.startsWith('qel-tile-') ? window.name : null;
  const grant = broker()?.claim(window, previous) ?? null;
  if (!grant) {
    $('popout').hidden = true;
    const dropped = keysAhead.drop();
    if (dropped) $('gate-text').textContent += ` ${notSentText(dropped, 'this window shows no tile')}`;
    $('gate').hidden = false;
    return;
  }
  window.name = grant.name.slice(0, 160);
  document.title = `${grant.title} — QEL Workspace`;
  $('popout-title').textContent = grant.title;

  const api = new Api(grant.capability);
  const tile = new TerminalTile({
    api, session: grant.session, view: grant.view, kind: grant.kind, label: grant.label,
    onChange: () => {
      $('popout-meta').textContent = presenceText(tile);
      renderNotices($('popout-notices'), tile);
    },
  });
  tile.start($('popout-body'));
  tile.setActive(true);
  const takeKeys = () => handKeysTo(keysAhead, tile, () => true,
                                    (count, reason) => tile.note(notSentText(count, reason)));
  keysAhead.arrived = takeKeys;
  takeKeys();
  window.addEventListener('resize', () => tile.fit());
  setInterval(() => broker()?.alive(grant.name), 1000);

  let docked = false;
  const dock = () => {
    if (docked) return;
    docked = true;
    tile.dispose();
    broker()?.dock(grant.name);
  };
  $('dock').addEventListener('click', () => {
    dock();
    window.close();
  });
  window.addEventListener('pagehide', dock);
}

main();
