// The "code" tile: reads of code, code context and voice recordings of the host this service
// runs on, offered only where the service has them. Each read names its keys; the reply is shown
// as it came (JSON laid out, text as text, a recording as a player).
import { registerView } from '../../shell/views.js';
import { addSection } from '../../shell/sidebar.js';
import { readCode, readContext, readVoice, hostReadsOffered, CODE_KEYS, CONTEXT_KEYS, VOICE_KEYS } from '../../data/host.js';

const READS = [
  ['code', 'Code', CODE_KEYS, readCode],
  ['context', 'Code context', CONTEXT_KEYS, readContext],
  ['voice', 'Voice', VOICE_KEYS, readVoice],
];

class CodeView {
  constructor(element, shell) {
    this.shell = shell;
    const { h } = shell;
    this.message = h('p', { class: 'view-message', role: 'status', 'data-role': 'code-message' });
    this.output = h('div', { class: 'code-output', 'data-role': 'code-output' });
    const forms = READS.map(([name, title, keys, read]) => {
      const fields = keys.map((key) => h('input', { type: 'text', name: `${name}-${key}`, 'aria-label': `${title}: ${key}`,
                                                    placeholder: key, spellcheck: 'false', autocomplete: 'off' }));
      const form = h('form', { class: 'code-form', 'data-read': name }, h('h3', {}, title), h('div', { class: 'code-keys' }, ...fields),
        h('button', { type: 'submit', 'data-act': `read-${name}` }, `Read ${title.toLowerCase()}`));
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        this.read(title, read, Object.fromEntries(keys.map((key, index) => [key, fields[index].value.trim()])));
      });
      return form;
    });
    element.append(h('div', { class: 'owner-view code-view' }, h('header', { class: 'view-head' }, h('h2', {}, 'Code')),
      h('div', { class: 'code-forms' }, ...forms), this.message, this.output));
  }

  async read(title, read, values) {
    const { h } = this.shell;
    this.message.textContent = `Reading ${title.toLowerCase()}…`;
    this.message.classList.remove('error');
    const result = await read(this.shell.api, values);
    if (this.disposed) return;
    if (!result.ok) {
      this.message.textContent = result.message;
      this.message.classList.add('error');
      return;
    }
    this.message.textContent = `${title}: ${result.status === 206 ? 'part of ' : ''}${result.body.size} bytes`;
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    if (/^audio\//.test(result.type)) {
      this.url = URL.createObjectURL(result.body);
      this.output.replaceChildren(h('audio', { controls: '', src: this.url, 'data-role': 'voice-player' }));
      return;
    }
    const text = await result.body.text();
    let shown = text;
    if (/json/.test(result.type)) {
      try {
        shown = JSON.stringify(JSON.parse(text), null, 2);
      } catch {
        // shown as it came
      }
    }
    this.output.replaceChildren(h('pre', { class: 'mono' }, shown));
  }

  dispose() {
    this.disposed = true;
    if (this.url) URL.revokeObjectURL(this.url);
  }
}

registerView('code', {
  title: () => 'Code',
  mount(element, { shell }) {
    return new CodeView(element, shell);
  },
});

addSection({
  id: 'code',
  title: 'Code',
  order: 60,
  build(body, shell) {
    const section = body.closest('.side-section');
    if (section) section.hidden = true;
    body.append(shell.h('button', { type: 'button', 'data-act': 'open-code', onclick: () => shell.openView('code') }, 'Open code'));
    hostReadsOffered(shell.api).then((offered) => {
      if (offered && section) section.hidden = false;
    });
  },
});
