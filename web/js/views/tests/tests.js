// The end-to-end tests view: the tests of this account with their newest outcome, each test's
// runs with outcome, time and steps, a Run button, and a run's progress while it lasts.
import { registerView } from '../../shell/views.js';
import { addViewSection } from '../../shell/sidebar.js';
import { listTests, testRuns, startTest, outcome, startedText } from '../../data/tests.js';

const WATCH_MS = 2000;

class TestsView {
  constructor(element, shell) {
    this.shell = shell;
    this.element = element;
    const { h } = shell;
    this.h = h;
    this.selected = null;
    this.message = h('p', { class: 'view-message', role: 'status', 'data-role': 'tests-message' });
    this.dir = h('p', { class: 'muted mono' });
    this.list = h('tbody', {});
    this.runs = h('section', { 'data-role': 'tests-runs' });
    element.append(h('div', { class: 'owner-view tests-view' },
      h('header', { class: 'view-head' }, h('h2', {}, 'End-to-end tests'),
        h('button', { type: 'button', 'data-act': 'tests-refresh', onclick: () => this.read() }, 'Refresh')),
      this.message, this.dir,
      h('table', {}, h('thead', {}, h('tr', {}, h('th', {}, 'Test'), h('th', {}, 'Lane'), h('th', { class: 'num' }, 'Steps'),
        h('th', {}, 'Last run'), h('th', {}))), this.list),
      this.runs));
    this.timer = setInterval(() => this.watch(), WATCH_MS);
    this.read();
  }

  say(text, error = false) {
    this.message.textContent = text;
    this.message.classList.toggle('error', error);
  }

  // Read again while a run goes on and the view is shown.
  watch() {
    if (this.running && !this.reading && this.element.isConnected && document.visibilityState === 'visible') this.read();
  }

  async read() {
    this.reading = true;
    const result = await listTests(this.shell.api);
    if (this.disposed) return;
    if (!result.ok) {
      this.reading = false;
      this.running = false;
      this.say(result.message, true);
      return;
    }
    const tests = Array.isArray(result.value.tests) ? result.value.tests : [];
    this.tests = tests;
    this.dir.textContent = typeof result.value.dir === 'string' ? result.value.dir : '';
    this.drawList(tests);
    if (this.selected) await this.readRuns(this.selected);
    this.reading = false;
    this.running = tests.some((test) => test.running) || Boolean(this.selectedRunning);
  }

  drawList(tests) {
    const { h } = this;
    this.list.replaceChildren(...tests.map((test) => {
      const last = test.running ? 'running' : outcome(test.last);
      const run = h('button', { type: 'button', 'data-act': 'tests-run', onclick: () => this.run(test.name) }, 'Run');
      run.disabled = Boolean(test.running);
      return h('tr', { 'data-test': test.name, class: test.name === this.selected ? 'selected' : '' },
        h('td', {}, h('button', { type: 'button', class: 'link', 'data-act': 'tests-show', onclick: () => this.show(test.name) }, test.name),
          test.about ? h('div', { class: 'muted' }, test.about) : ''),
        h('td', {}, test.lane), h('td', { class: 'num' }, String(test.steps)),
        h('td', { 'data-role': 'test-last' }, last, test.last && !test.running ? h('div', { class: 'muted' }, startedText(test.last)) : ''),
        h('td', {}, run));
    }));
    if (!tests.length) this.list.append(h('tr', {}, h('td', { class: 'muted', colspan: '5' }, 'No tests in this folder')));
  }

  async show(name) {
    this.selected = name;
    this.drawList(this.tests || []);
    await this.readRuns(name);
  }

  async readRuns(name) {
    const { h } = this;
    const result = await testRuns(this.shell.api, name);
    if (this.disposed || this.selected !== name) return;
    if (!result.ok) {
      this.runs.replaceChildren(h('p', { class: 'view-message error' }, result.message));
      return;
    }
    const total = (this.tests || []).find((test) => test.name === name)?.steps;
    const runs = Array.isArray(result.value.runs) ? result.value.runs : [];
    this.selectedRunning = result.value.running === true;
    const progress = this.selectedRunning
      ? h('p', { class: 'test-progress', 'data-role': 'test-progress' },
        `Running: ${runs[0]?.state === 'done' ? 0 : (runs[0]?.steps?.length ?? 0)} of ${total ?? '?'} steps so far`) : '';
    this.runs.replaceChildren(h('h3', {}, `Runs of ${name}`), progress,
      h('table', {}, h('thead', {}, h('tr', {}, h('th', {}, 'Started'), h('th', {}, 'Outcome'), h('th', { class: 'num' }, 'Steps'))),
        h('tbody', {}, ...(runs.length ? runs.map((run) => h('tr', { 'data-run': String(run.started) },
          h('td', {}, startedText(run)), h('td', { 'data-role': 'run-outcome' }, outcome(run)),
          h('td', { class: 'num' }, String(Array.isArray(run.steps) ? run.steps.length : 0))))
          : [h('tr', {}, h('td', { class: 'muted', colspan: '3' }, 'Not run yet'))]))));
  }

  async run(name) {
    this.say(`Starting ${name}…`);
    const result = await startTest(this.shell.api, name);
    if (!result.ok) {
      this.say(result.message, true);
      return;
    }
    this.say(`Started ${name}`);
    this.selected = name;
    this.running = true;
    await this.read();
  }

  dispose() {
    this.disposed = true;
    clearInterval(this.timer);
  }
}

registerView('tests', {
  title: () => 'Tests',
  mount(element, { shell }) {
    return new TestsView(element, shell);
  },
});

addViewSection({ id: 'tests', title: 'Tests', order: 50, type: 'tests', label: 'End-to-end tests' });
