// The entry points that the desktop application calls in the main page, and the messages the
// page posts back to it. Every message goes through a guard: outside the application (a plain
// browser, the mini panel) there is no message handler and nothing is posted.
import { postToApp, appHandler } from './api.js';
import { h } from './tile-view.js';

const $ = (id) => document.getElementById(id);

// The browser commands the application sends before installContract has run (the page asks for
// its held keys, and so for the commands held with them, from its first script on): kept, and
// made in order once it has.
export function holdContractCalls() {
  const calls = [];
  const keep = (name) => (...args) => { calls.push({ name, args }); };
  window.qelBrowser = { receive: keep('receive'), show: keep('show'), hide: keep('hide'), newTab: keep('newTab') };
  return calls;
}

export function installContract(workspace, held = []) {
  const pane = new BrowserArea();
  window.qelBrowser = {
    receive: (tabs) => pane.receive(tabs),
    show: () => {
      workspace.dropKeysAhead('the browser was shown before the terminal was ready');
      pane.show();
    },
    hide: () => pane.hide(),
    newTab: () => {
      pane.hide();
      workspace.newTab();
    },
  };
  window.qelReloadView = () => workspace.reloadView();
  window.qelDropFiles = (paths, point) => workspace.forwardFiles(Array.isArray(paths) ? paths : [], dropPoint(point));
  // Whether files dropped at this point would go to a session: the application copies files of
  // temporary folders only for a drop that does.
  window.qelDropTakes = (x, y) => Boolean(dropPoint({ x, y }) && workspace.sessionAt({ x, y }));
  window.addEventListener('qel-popout-close', (event) => {
    const id = event.detail && typeof event.detail.id === 'string' ? event.detail.id : null;
    if (id) workspace.dock(id);
  });
  if (appHandler()) {
    $('browser-button').hidden = false;
    $('fullscreen-button').hidden = false;
  }
  $('fullscreen-button').addEventListener('click', () => postToApp({ action: 'fullscreen' }));
  $('browser-button').addEventListener('click', () => pane.open());
  $('browser-back').addEventListener('click', () => {
    postToApp({ action: 'hide' });
    pane.hide();
  });
  $('browser-new').addEventListener('click', () => postToApp({ action: 'new' }));
  postToApp({ action: 'list' });
  for (const { name, args } of held.splice(0)) window.qelBrowser[name](...args);
}

function dropPoint(point) {
  return point && Number.isFinite(point.x) && Number.isFinite(point.y) ? { x: point.x, y: point.y } : null;
}

// The browser pane is native: the page keeps the area where it goes, tells the application
// that area, and lists the pane's tabs.
class BrowserArea {
  constructor() {
    this.tabs = [];
    this.visible = false;
    this.observer = new ResizeObserver(() => this.place());
    this.observer.observe($('browser-surface'));
  }

  open() {
    const selected = this.tabs.find((tab) => tab.selected);
    postToApp(selected ? { action: 'select', id: selected.id } : { action: 'new' });
  }

  show() {
    this.visible = true;
    $('workspace').hidden = true;
    $('browser-view').hidden = false;
    this.place();
  }

  hide() {
    this.visible = false;
    $('browser-view').hidden = true;
    $('workspace').hidden = false;
    window.dispatchEvent(new Event('resize'));
  }

  place() {
    if (!this.visible) return;
    const rect = $('browser-surface').getBoundingClientRect();
    const x = Math.max(0, Math.round(rect.left));
    const y = Math.max(0, Math.round(rect.top));
    const width = Math.max(1, Math.round(rect.width));
    const height = Math.max(1, Math.round(rect.height));
    postToApp({ action: 'layout', x, y, width, height });
  }

  receive(tabs) {
    this.tabs = Array.isArray(tabs) ? tabs.filter((tab) => tab && typeof tab.id === 'string') : [];
    $('browser-tabs').replaceChildren(...this.tabs.map((tab) => {
      const node = h('button', { type: 'button', class: `browser-tab${tab.selected ? ' selected' : ''}` +
                                 `${tab.sleeping ? ' sleeping' : ''}`, title: String(tab.title || '') },
        h('span', { class: 'title' }, String(tab.title || 'New tab')),
        h('span', { class: 'close', title: 'Close tab', onclick: (event) => {
          event.stopPropagation();
          postToApp({ action: 'close', id: tab.id });
        } }, '×'));
      node.addEventListener('click', () => postToApp({ action: 'select', id: tab.id }));
      return node;
    }));
  }
}
