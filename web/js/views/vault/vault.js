// The owner vault as a tile: the stored names, a secret stored (its value typed into a masked
// field, sent once and cleared), a secret deleted after a confirmation, a program run with
// chosen secrets (its session opens in a tile), and the audit newest first. Refusals are shown
// with the service's own text and never sent again on their own.
import { registerView } from '../../shell/views.js';
import { addViewSection } from '../../shell/sidebar.js';
import {
  listVault, storeSecret, deleteSecret, runWithSecrets, secretProblem, runProblem, splitArguments,
  recordSummary, newestFirst,
} from '../../data/vault.js';

const TITLE = 'Owner vault';

function timeText(seconds) {
  return Number.isFinite(seconds) ? new Date(seconds * 1000).toLocaleString() : '';
}

class VaultView {
  constructor(element, shell) {
    this.shell = shell;
    const { h } = shell;
    this.h = h;
    this.chosen = new Set();
    this.message = h('p', { class: 'view-message', role: 'status', 'data-role': 'vault-message' });
    this.names = h('ul', { class: 'vault-names', 'data-role': 'vault-names' });
    this.audit = h('ol', { class: 'vault-audit', 'data-role': 'vault-audit' });
    this.retry = h('button', { type: 'button', 'data-act': 'vault-list', onclick: () => this.load() }, 'Try again');
    this.retry.hidden = true;

    this.name = h('input', { type: 'text', name: 'vault-name', 'aria-label': 'Secret name', maxlength: '128',
                             autocomplete: 'off', spellcheck: 'false', placeholder: 'NAME_OF_SECRET' });
    this.value = h('input', { type: 'password', name: 'vault-value', 'aria-label': 'Secret value',
                              autocomplete: 'new-password', spellcheck: 'false', placeholder: 'value' });
    this.protection = h('p', { class: 'vault-note', 'data-role': 'vault-protection' });
    this.limitation = h('p', { class: 'vault-note', 'data-role': 'vault-limitation' });
    this.storeButton = h('button', { type: 'submit', class: 'primary', 'data-act': 'vault-store' }, 'Store secret');
    const storeForm = h('form', { class: 'vault-form', 'data-role': 'vault-store' },
      h('h3', {}, 'Store a secret'),
      h('label', {}, 'Name', this.name), h('label', {}, 'Value', this.value),
      this.protection, this.limitation, h('div', { class: 'row' }, this.storeButton));
    storeForm.addEventListener('submit', (event) => { event.preventDefault(); this.store(); });

    this.command = h('input', { type: 'text', name: 'vault-command', 'aria-label': 'Program path',
                                autocomplete: 'off', spellcheck: 'false', placeholder: '/usr/bin/program' });
    this.args = h('textarea', { name: 'vault-args', 'aria-label': 'Arguments, one a line', rows: '3',
                                spellcheck: 'false' });
    this.picked = h('p', { class: 'vault-note', 'data-role': 'vault-picked' });
    this.runButton = h('button', { type: 'submit', class: 'primary', 'data-act': 'vault-run' }, 'Run in a new session');
    const runForm = h('form', { class: 'vault-form', 'data-role': 'vault-run' },
      h('h3', {}, 'Run a program with secrets'),
      h('label', {}, 'Program', this.command), h('label', {}, 'Arguments (one a line)', this.args),
      this.picked, h('div', { class: 'row' }, this.runButton));
    runForm.addEventListener('submit', (event) => { event.preventDefault(); this.run(); });

    this.body = h('div', { class: 'vault-grid' },
      h('section', {}, h('h3', {}, 'Secrets'), this.names, storeForm),
      h('section', {}, runForm, h('h3', {}, 'Audit, newest first'), this.audit));
    this.body.hidden = true;
    element.append(h('div', { class: 'owner-view vault-view' },
      h('header', { class: 'view-head' }, h('h2', {}, TITLE),
        h('button', { type: 'button', 'data-act': 'vault-refresh', onclick: () => this.load() }, 'Refresh')),
      this.message, this.retry, this.body));
    this.load();
  }

  say(text, error = false) {
    this.message.textContent = text;
    this.message.classList.toggle('error', error);
  }

  busy(on) {
    for (const button of [this.storeButton, this.runButton]) button.disabled = on;
    for (const button of this.names.querySelectorAll('button')) button.disabled = on;
  }

  // A reply that holds the list redraws the view; a refusal is shown as it came.
  show(result, done) {
    if (!result.ok) {
      this.say(result.message, true);
      return false;
    }
    this.draw(result.value);
    this.say(done || '');
    return true;
  }

  async load() {
    this.retry.hidden = true;
    this.busy(true);
    const result = await listVault(this.shell.api);
    this.busy(false);
    if (!result.ok) {
      // The vault is closed or not ours: nothing to act on until the person asks again.
      this.body.hidden = true;
      this.retry.hidden = false;
    }
    this.show(result);
  }

  draw(list) {
    const { h } = this;
    this.body.hidden = false;
    const names = Array.isArray(list.secrets) ? list.secrets : [];
    for (const name of [...this.chosen]) if (!names.includes(name)) this.chosen.delete(name);
    this.names.replaceChildren(...names.map((name) => {
      const pick = h('input', { type: 'checkbox', 'aria-label': `Use ${name} in the run` });
      pick.checked = this.chosen.has(name);
      pick.addEventListener('change', () => {
        if (pick.checked) this.chosen.add(name);
        else this.chosen.delete(name);
        this.drawPicked();
      });
      return h('li', { 'data-secret': name }, h('label', { class: 'grow' }, pick, h('span', { class: 'mono' }, name)),
        h('button', { type: 'button', 'data-act': 'vault-delete', title: `Delete ${name}`,
                      onclick: () => this.remove(name) }, 'Delete'));
    }));
    if (!names.length) this.names.append(h('li', { class: 'muted' }, 'No secrets stored'));
    this.protection.textContent = typeof list.protection === 'string' ? list.protection : '';
    this.limitation.textContent = typeof list.limitation === 'string' ? list.limitation : '';
    this.audit.replaceChildren(...newestFirst(list.audit).map((record) => {
      const { names: named, extra } = recordSummary(record);
      return h('li', { 'data-action': String(record.action) },
        h('span', { class: 'audit-action' }, String(record.action)),
        h('span', { class: 'muted' }, timeText(record.at)),
        named.length ? h('span', { class: 'mono' }, named.join(', ')) : '',
        extra ? h('span', { class: 'muted' }, extra) : '');
    }));
    this.drawPicked();
  }

  drawPicked() {
    this.picked.textContent = this.chosen.size
      ? `Secrets in its environment: ${[...this.chosen].join(', ')}` : 'No secrets chosen (tick them in the list)';
  }

  async store() {
    const name = this.name.value.trim();
    const problem = secretProblem(name, this.value.value);
    if (problem) {
      this.say(problem, true);
      return;
    }
    // The value leaves the page once, in this request; the field forgets it once it is stored,
    // and keeps it on a refusal, to be mended and stored again.
    this.value.readOnly = true;
    this.busy(true);
    const result = await storeSecret(this.shell.api, name, this.value.value);
    this.busy(false);
    this.value.readOnly = false;
    if (this.show(result, `Stored ${name}`)) {
      this.name.value = '';
      this.value.value = '';
    }
  }

  async remove(name) {
    if (!confirm(`Delete the secret ${name} from the vault? Programs started later cannot have it.`)) return;
    this.busy(true);
    const result = await deleteSecret(this.shell.api, name);
    this.busy(false);
    this.show(result, `Deleted ${name}`);
  }

  async run() {
    const command = this.command.value.trim();
    const args = splitArguments(this.args.value);
    const problem = runProblem(command, args);
    if (problem) {
      this.say(problem, true);
      return;
    }
    this.busy(true);
    this.say('Starting…');
    const result = await runWithSecrets(this.shell.api, command, args, [...this.chosen]);
    this.busy(false);
    if (!result.ok) {
      this.say(result.message, true);
      this.reloadAudit();
      return;
    }
    const session = result.value.session;
    this.say(`Started session ${session.slice(0, 8)}`);
    await this.shell.refreshSessions();
    this.shell.openSession(session);
    this.reloadAudit();
  }

  // The audit after a run, which records what was released whether the run started or not.
  async reloadAudit() {
    const result = await listVault(this.shell.api);
    if (result.ok) this.draw(result.value);
  }
}

registerView('vault', {
  title: () => TITLE,
  mount(element, { shell }) {
    new VaultView(element, shell);
    return { dispose() {} };
  },
});

addViewSection({ id: 'vault', title: 'Vault', order: 20, type: 'vault', label: 'Open vault' });
