// The iTerm sessions of this machine through the service's bridge, offered only where the
// service runs one: the sessions in the sidebar, and a tile per session with its screen, read
// again while shown, and a line to type into it.
import { registerView } from '../../shell/views.js';
import { addSection } from '../../shell/sidebar.js';
import { iterm, itermSessions, itermScreen, itermError } from '../../data/host.js';

const SCREEN_EVERY_MS = 2000;

class ItermView {
  constructor(element, shell, params) {
    this.shell = shell;
    this.element = element;
    this.id = params.id;
    const { h } = shell;
    this.message = h('p', { class: 'view-message', role: 'status', 'data-role': 'iterm-message' });
    this.screen = h('pre', { class: 'iterm-screen mono', 'data-role': 'iterm-screen' });
    this.line = h('input', { type: 'text', name: 'iterm-input', 'aria-label': 'Text to type', autocomplete: 'off', spellcheck: 'false' });
    this.enter = h('input', { type: 'checkbox', name: 'iterm-enter' });
    this.enter.checked = true;
    const form = h('form', { class: 'iterm-input' }, this.line, h('label', {}, this.enter, ' then Enter'),
      h('button', { type: 'submit', 'data-act': 'iterm-send' }, 'Type'));
    form.addEventListener('submit', (event) => { event.preventDefault(); this.send(); });
    element.append(h('div', { class: 'owner-view iterm-view' },
      h('header', { class: 'view-head' }, h('h2', {}, `iTerm: ${params.title || params.id}`)), this.message, this.screen, form));
    this.timer = setInterval(() => this.tick(), SCREEN_EVERY_MS);
    this.read();
  }

  tick() {
    if (!this.failed && !this.reading && this.element.isConnected && document.visibilityState === 'visible') this.read();
  }

  // A refusal stops the reading until the person types or reopens the tile.
  refused(text) {
    this.failed = true;
    this.message.textContent = text;
    this.message.classList.add('error');
  }

  async read() {
    this.reading = true;
    const result = await iterm(this.shell.api, 'screen', this.id);
    this.reading = false;
    if (this.disposed) return;
    if (!result.ok) return this.refused(result.message);
    const error = itermError(result.value);
    const text = itermScreen(result.value);
    if (error || text === null) return this.refused(error || 'The bridge gave no screen');
    this.failed = false;
    this.message.textContent = '';
    this.message.classList.remove('error');
    this.screen.textContent = text;
  }

  async send() {
    const text = this.line.value + (this.enter.checked ? '\n' : '');
    if (!text) return;
    const result = await iterm(this.shell.api, 'input', this.id, text);
    if (this.disposed) return;
    const error = result.ok ? itermError(result.value) : result.message;
    if (error) {
      this.refused(error);
      return;
    }
    this.line.value = '';
    this.read();
  }

  dispose() {
    this.disposed = true;
    clearInterval(this.timer);
  }
}

registerView('iterm', {
  title: (scope, params) => `iTerm: ${params.title || params.id}`,
  mount(element, { shell, params }) {
    return new ItermView(element, shell, params);
  },
});

addSection({
  id: 'iterm',
  title: 'iTerm',
  order: 70,
  build(body, shell) {
    const { h } = shell;
    const section = body.closest('.side-section');
    if (section) section.hidden = true;
    const list = h('div', { 'data-role': 'iterm-sessions' });
    const line = h('div', { class: 'side-line' });
    const refresh = h('button', { type: 'button', 'data-act': 'iterm-list', onclick: () => load() }, 'Refresh iTerm sessions');
    body.append(list, line, refresh);
    const load = async () => {
      const result = await iterm(shell.api, 'list');
      if (!result.ok) {
        // No bridge here: nothing is offered. Once offered, a refusal is shown.
        if (section && !section.hidden) line.textContent = result.message;
        return;
      }
      if (section) section.hidden = false;
      const error = itermError(result.value);
      const sessions = itermSessions(result.value);
      line.textContent = error || (sessions.length ? '' : 'No iTerm sessions');
      list.replaceChildren(...sessions.map((entry) => h('button', { type: 'button', 'data-iterm': entry.id,
        onclick: () => shell.openView('iterm', { kind: 'global' }, { id: entry.id, title: entry.title }) }, entry.title)));
    };
    load();
  },
});
