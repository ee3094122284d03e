// The "code" tile: reads of code, code context and voice recordings of the host this service
// runs on, and of the hosts of paired devices that answer, offered only where they have them.
// Each read names its keys and where it goes; the reply is shown as it came (JSON laid out, text
// as text, a recording as a player).
import { registerView } from '../../shell/views.js';
import { addSection } from '../../shell/sidebar.js';
import { readCode, readContext, readVoice, hostReadsOffered, CODE_KEYS, CONTEXT_KEYS, VOICE_KEYS } from '../../data/host.js';
import { reachability } from '../../data/devices.js';
import { known } from '../devices/known.js';

// Where reads are offered now: 'local' and the ids of paired devices that answer and have them.
const sources = new Set();
const sourceListeners = new Set();

function setSource(source, offered) {
  if (sources.has(source) === offered) return;
  if (offered) sources.add(source);
  else sources.delete(source);
  for (const listener of sourceListeners) listener();
}

const sourceName = (source) => (source === 'local' ? 'This computer' : known.devices.get(source)?.name || source);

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
    this.source = h('select', { name: 'code-source', 'aria-label': 'Read from' });
    this.listSources();
    this.listener = () => this.listSources();
    sourceListeners.add(this.listener);
    const forms = READS.map(([name, title, keys, read]) => {
      const fields = keys.map((key) => h('input', { type: 'text', name: `${name}-${key}`, 'aria-label': `${title}: ${key}`,
                                                    placeholder: key, spellcheck: 'false', autocomplete: 'off' }));
      const form = h('form', { class: 'code-form', 'data-read': name }, h('h3', {}, title), h('div', { class: 'code-keys' }, ...fields),
        h('button', { type: 'submit', 'data-act': `read-${name}` }, `Read ${title.toLowerCase()}`));
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        this.read(title, read, Object.fromEntries(keys.map((key, index) => [key, fields[index].value.trim()])),
                  this.source.value);
      });
      return form;
    });
    element.append(h('div', { class: 'owner-view code-view' }, h('header', { class: 'view-head' }, h('h2', {}, 'Code')),
      h('label', { class: 'code-source' }, 'Read from ', this.source),
      h('div', { class: 'code-forms' }, ...forms), this.message, this.output));
  }

  // The places that offer reads now; the one chosen stays while it does.
  listSources() {
    const { h } = this.shell;
    const chosen = this.source.value;
    this.source.replaceChildren(...[...sources].map((source) => h('option', { value: source }, sourceName(source))));
    if (sources.has(chosen)) this.source.value = chosen;
  }

  async read(title, read, values, source) {
    const { h } = this.shell;
    const where = source && source !== 'local' ? ` of ${sourceName(source)}` : '';
    this.message.textContent = `Reading ${title.toLowerCase()}${where}…`;
    this.message.classList.remove('error');
    const result = await read(this.shell.api, values, source || null);
    if (this.disposed) return;
    if (!result.ok) {
      this.message.textContent = result.message;
      this.message.classList.add('error');
      return;
    }
    this.message.textContent = `${title}${where}: ${result.status === 206 ? 'part of ' : ''}${result.body.size} bytes`;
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
    sourceListeners.delete(this.listener);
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
    const show = () => {
      if (section) section.hidden = sources.size === 0;
    };
    sourceListeners.add(show);
    hostReadsOffered(shell.api).then((offered) => setSource('local', offered));
    // A paired device is asked once it answers, and offers nothing while it does not.
    reachability.onChange(async (device, reachable) => {
      if (!reachable) {
        setSource(device, false);
        return;
      }
      const offered = await hostReadsOffered(shell.api, device);
      if (reachability.reachable(device)) setSource(device, offered);
    });
  },
});
