// The workspace page's entry: what it catches from its first script on, the gate shown when no
// workspace opens, and the entry points that the desktop application and pop-out pages call.
import { Api, takeCapability, followPastedAddress, appHandler, randomBytes } from '../api.js';
import { readUiState, viewIdentity } from '../ui-state.js';
import { installContract, holdContractCalls } from '../contract.js';
import { catchKeysAhead, notSentText } from '../keys-ahead.js';
import { askForPasteOnKey } from '../paste-key.js';
import '../views/index.js';
import { Workspace } from './workspace.js';

// The application's commands from the page's first script on (New Tab chosen as the window
// opens) wait for the entry points that take them; keys wait for the terminal that is to take them.
const contractCalls = holdContractCalls();
const keysAhead = catchKeysAhead();
askForPasteOnKey();

const VIEW_KEY = 'qel.workspace.view';

const $ = (id) => document.getElementById(id);

// No workspace: what was typed ahead is not sent, and the gate says so.
function gate(text) {
  $('gate-text').textContent = text;
  const dropped = keysAhead.drop();
  $('gate-keys').textContent = dropped ? notSentText(dropped, 'the workspace did not open') : '';
  $('gate-keys').hidden = !dropped;
  $('gate').hidden = false;
}

async function main() {
  const recovering = window.qelRecoverPopouts === true;
  const capability = takeCapability();
  // The workspace that opened keeps its capability; a gate takes any that is pasted.
  let opened = null;
  followPastedAddress(() => opened);
  if (!capability) {
    gate('Open the address that qel-terminal-desktop printed when it started; it ends with # and the workspace key.');
    return;
  }
  const api = new Api(capability);
  const stateReply = await api.uiState();
  if (!stateReply.ok) {
    gate(stateReply.status === 401 ? 'This address is not valid for the running service.'
      : `The service cannot be reached (${stateReply.message}).`);
    return;
  }
  opened = capability;
  const kind = appHandler() ? 'app' : 'browser';
  const loadedUiState = readUiState(stateReply.value);
  const uiState = readUiState(stateReply.value);
  const identity = viewIdentity(kind, uiState.typing, randomBytes(8), sessionStorage.getItem(VIEW_KEY));
  sessionStorage.setItem(VIEW_KEY, identity.view);
  uiState.typing = identity.typing;
  const workspace = new Workspace(api, { view: identity.view, kind, uiState, loadedUiState }, keysAhead);
  if (identity.changed) workspace.saveUiState();
  window.qelPopoutBroker = {
    claim: (from, previous) => workspace.claim(from, previous),
    nameFor: (from, previous) => workspace.nameFor(from, previous),
    alive: (name) => workspace.alive(name),
    dock: (name) => workspace.dock(name),
  };
  installContract(workspace, contractCalls);
  await workspace.start();
  if (recovering) workspace.recoverPopouts();
}

main();
