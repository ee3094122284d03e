// One live terminal: an xterm.js terminal that follows a session's output through the doorbell
// and `read_frames`, types into it under the lease, asks that the session take the tile's size
// (the keeper lets the view with the focus decide), and says hello so that others see who
// watches.
import { Terminal } from '../vendor/xterm.mjs';
import { FitAddon } from '../vendor/addon-fit.mjs';
import { FrameCursor } from './frames.js';
import { Typist } from './typist.js';
import { DoorbellState } from './doorbell-state.js';
import { utf8 } from './bytes.js';
import { mark } from './trace.js';
import { leaveHistoryUnanswered } from './history-replies.js';

const HELLO_EVERY_MS = 4000;
const POLL_WAIT_MS = 25000;
const MAX_COLS = 240;
const MAX_ROWS = 100;

// The terminal's type: what its cells measure.
export const FONT = { family: '"DejaVu Sans Mono", "JetBrains Mono", Menlo, Consolas, monospace', size: 13,
                      lineHeight: 1.1 };

export const THEME = {
  background: '#111519', foreground: '#d8dee9', cursor: '#8fb4ff', cursorAccent: '#111519',
  selectionBackground: '#34507a', black: '#1b1f24', red: '#e5737b', green: '#9ccf7f',
  yellow: '#e6c07b', blue: '#7aa7f5', magenta: '#c59bf0', cyan: '#6fc9d6', white: '#c7ccd6',
  brightBlack: '#5c6370', brightRed: '#ff8b92', brightGreen: '#b5e890', brightYellow: '#f5d58f',
  brightBlue: '#9cc1ff', brightMagenta: '#dab4ff', brightCyan: '#8fe3ee', brightWhite: '#f2f4f8',
};

export class TerminalTile {
  // `sizesWhenShown`: the tile asks for its size whenever it is shown; otherwise only while it
  // has the focus.
  constructor({ api, session, view, kind, label, onChange, sizesWhenShown = true }) {
    this.api = api;
    this.session = session;
    this.view = view;
    this.kind = kind;
    this.label = label;
    this.onChange = onChange || (() => {});
    this.sizesWhenShown = sizesWhenShown;
    this.cursor = new FrameCursor();
    this.typist = new Typist(view);
    this.doorbell = new DoorbellState();
    this.status = { exited: false, unavailable: false, presence: null, notices: [], follows: null };
    this.active = false;
    this.disposed = false;
    this.pulling = false;
    this.pullAgain = false;
    this.target = 0;
    this.requested = null;
    this.socket = null;
    this.timers = new Set();
    // Output is history until the tile has read up to the end of it; then it is live.
    this.readingHistory = true;
    this.historyWrites = 0;

    this.element = document.createElement('div');
    this.element.className = 'terminal-host';
    // A steady cursor: a blinking one keeps Chromium drawing frames, and after a key press
    // Chromium holds every reply until it has drawn its next frame, so each echo waited a frame.
    this.terminal = new Terminal({
      cursorBlink: false, fontSize: FONT.size, lineHeight: FONT.lineHeight, scrollback: 5000, theme: THEME,
      fontFamily: FONT.family,
    });
    this.fitAddon = new FitAddon();
    this.terminal.loadAddon(this.fitAddon);
    leaveHistoryUnanswered(this.terminal, () => this.historyWrites > 0);
    this.terminal.onData((text) => this.typed(utf8(text)));
    this.terminal.onBinary((text) => this.typed(Uint8Array.from(text, (c) => c.charCodeAt(0) & 255)));
    this.resizeObserver = new ResizeObserver(() => this.fit());
    // Settles once the screen read at the start is on the terminal, so that keys typed ahead
    // are sent with the session's modes (or at once, when the tile goes away first).
    this.ready = new Promise((resolve) => { this.becomeReady = resolve; });
  }

  // Puts the terminal into the page and starts following the session.
  start(container) {
    this.started = true;
    container.appendChild(this.element);
    this.terminal.open(this.element);
    this.terminal.textarea?.addEventListener('focus', () => this.onFocus?.());
    // The terminal's selection is no selection of the page: a Copy command of the application
    // copies it only when the page says that it has something to copy.
    this.element.addEventListener('beforecopy', (event) => {
      if (this.terminal.hasSelection()) event.preventDefault();
    });
    this.resizeObserver.observe(this.element);
    // A page that goes away (closed, reloaded, left) gives the lease back as a tile that goes
    // does, or no one else could type without taking control.
    const pageGoes = () => this.releaseAsPageGoes();
    window.addEventListener('pagehide', pageGoes);
    this.timers.add(() => window.removeEventListener('pagehide', pageGoes));
    this.hello();
    this.every(HELLO_EVERY_MS, () => this.hello());
    this.pull(0).then(() => {
      this.openDoorbell();
      if (!this.disposed) this.terminal.write('', () => this.becomeReady());
    });
  }

  releaseAsPageGoes() {
    for (const operation of this.typist.release().send) {
      this.api.operationAsPageGoes(this.session, operation);
    }
  }

  // What the session asked of its keys, as far as keys typed ahead need it.
  modes() {
    return { applicationCursor: Boolean(this.terminal.modes?.applicationCursorKeysMode),
             bracketedPaste: Boolean(this.terminal.modes?.bracketedPasteMode) };
  }

  mount(container) {
    if (this.element.parentElement !== container) {
      container.appendChild(this.element);
      this.terminal.refresh(0, this.terminal.rows - 1);
    }
    this.fit();
  }

  focusTerminal() {
    this.terminal.focus();
  }

  // The terminal is taken out of the page: it gives up the keyboard first. Taken out while it
  // has it, it never hears that it lost it, and draws a focused cursor wherever it shows again.
  leavePage() {
    if (this.element.contains(document.activeElement)) this.terminal.blur();
  }

  // The workspace gives this tile the focus: the session follows this view's size from now on.
  async setActive(active) {
    const was = this.active;
    this.active = active;
    if (!active || was || this.disposed || this.status.exited) return;
    this.requested = null;
    await this.api.operation(this.session, { type: 'focus', source: this.view });
    this.fit();
  }

  // The person is back in this view (its window shown again): the session follows this tile's
  // size again when it has the focus, and a lease that this view no longer holds is taken
  // afresh at the next key, as the lease allows, not refused on the old one.
  async comeBack() {
    if (this.disposed || this.status.exited) return;
    if (this.active) {
      this.requested = null;
      await this.api.operation(this.session, { type: 'focus', source: this.view });
    }
    this.fit();
    // An answer about a lease that the typist took or lost meanwhile says nothing of it.
    const { state, generation } = this.typist;
    const holder = await this.hello();
    if (holder === null || holder === this.view) return;
    if (this.typist.state === state && this.typist.generation === generation) this.perform(this.typist.leaseGone());
  }

  // This view is no longer where the person works (its window hidden): its lease goes back.
  stepAway() {
    if (!this.disposed) this.perform(this.typist.release());
  }

  fit() {
    if (this.disposed || this.element.offsetWidth === 0 || this.element.offsetHeight === 0) return;
    const proposed = this.fitAddon.proposeDimensions();
    if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return;
    const cols = clamp(proposed.cols, 1, MAX_COLS);
    const rows = clamp(proposed.rows, 1, MAX_ROWS);
    if ((!this.active && !this.sizesWhenShown) || this.status.exited || this.status.unavailable) return;
    if (this.requested && this.requested.cols === cols && this.requested.rows === rows) return;
    this.requested = { cols, rows };
    this.requestSize(cols, rows);
  }

  // One resize at a time, so that the last size asked for is the one the session keeps.
  async requestSize(cols, rows) {
    this.wanted = { cols, rows };
    if (this.resizing) return;
    this.resizing = true;
    try {
      let sent = null;
      while (!this.disposed && this.wanted !== sent) {
        sent = this.wanted;
        const reply = await this.api.operation(this.session, { type: 'resize_as', source: this.view,
                                                                cols: sent.cols, rows: sent.rows });
        if (this.disposed) return;
        if (reply.type !== 'resized') {
          this.requested = null;
          this.note(reply.failure || reply.message || 'The session was not resized');
          return;
        }
        this.status.follows = reply.applied ? null : reply.follows;
        this.onChange(this);
      }
      // The new geometry comes with the next frame, even when no output follows the resize.
      this.pull(0);
    } finally {
      this.resizing = false;
    }
  }

  // --- typing ---

  typed(bytes) {
    if (this.disposed) return;
    this.perform(this.typist.type(bytes));
  }

  // The bytes of `count` keys typed before the terminal was ready: they go whole or are shown
  // as not sent.
  typedAhead(bytes, count) {
    if (this.disposed) return;
    this.perform(this.typist.type(bytes, count));
  }

  // The person takes typing control: what was said of keys not sent before is behind them now.
  // A stop that ended by itself (the device answers again, the lease given back) leaves it said.
  takeControl() {
    this.forgetNotices(NOT_SENT);
    this.perform(this.typist.takeOver());
  }

  async perform({ send, notices }) {
    for (const text of notices) this.note(text);
    this.onChange(this);
    for (const operation of send) {
      if (operation.type === 'input') mark('input sent');
      const reply = await this.api.operation(this.session, operation);
      if (operation.type === 'input') mark('input answered');
      if (this.disposed && operation.type !== 'release') return;
      if (operation.type === 'acquire_as') {
        const holderIsUs = reply.type === 'error' && (await this.hello()) === this.view;
        this.perform(this.typist.acquired(reply, holderIsUs));
        if (reply.type === 'lease') this.hello();
      } else if (operation.type === 'input') {
        this.perform(this.typist.inputAnswered(reply));
      }
    }
  }

  // --- presence ---

  // The view that holds the lease (false: none that said so), or null when not known.
  async hello() {
    if (this.disposed || this.status.unavailable) return null;
    const reply = await this.api.operation(this.session, { type: 'hello', view: this.view,
                                                            label: this.label, kind: this.kind });
    if (reply.type !== 'presence') return null;
    this.presence = reply; // who looks at the session and who types, as the keeper said last
    const holder = reply.views.find((entry) => entry.view === reply.controller);
    this.status.presence = {
      viewers: reply.views.length,
      holder: reply.controller === this.view ? 'you'
        : holder ? holder.label : reply.controller ? reply.controller
        : reply.controller_known ? 'another client' : null,
    };
    this.onChange(this);
    return reply.controller ?? false;
  }

  // --- output ---

  openDoorbell() {
    // No doorbell crosses devices: a session of another device is followed with long reads.
    if (!this.api.doorbellUrl(this.session)) {
      this.poll();
      return;
    }
    this.doorbellActions(this.doorbell.start());
  }

  doorbellActions(actions) {
    for (const action of actions) {
      switch (action.do) {
        case 'open': {
          const socket = new WebSocket(this.api.doorbellUrl(this.session));
          this.socket = socket;
          socket.onopen = () => this.doorbellActions(this.doorbell.opened(this.cursor.next));
          socket.onmessage = (event) => {
            mark('doorbell event');
            this.doorbellActions(this.doorbell.message(String(event.data)));
          };
          socket.onclose = () => {
            if (this.socket === socket) this.doorbellActions(this.doorbell.closed());
          };
          break;
        }
        case 'authenticate':
          this.socket.send(this.api.authMessage());
          break;
        case 'subscribe':
          this.socket.send(JSON.stringify({ type: 'subscribe', after: action.after }));
          break;
        case 'pull':
          this.pull(action.target);
          break;
        case 'exited':
          this.pull(0).then(() => this.markExited());
          break;
        case 'poll':
          this.poll();
          break;
        case 'unavailable':
          this.status.unavailable = true;
          this.note('Session unavailable: its keeper is gone');
          break;
        case 'reopen':
          this.later(action.delayMs, () => this.doorbellActions(this.doorbell.start()));
          break;
        case 'close':
          this.socket?.close();
          this.socket = null;
          break;
      }
    }
  }

  // Reads output until the cursor reaches `target` (0: until nothing is new).
  async pull(target) {
    this.target = Math.max(this.target, target);
    if (this.pulling) {
      this.pullAgain = true;
      return;
    }
    this.pulling = true;
    try {
      do {
        this.pullAgain = false;
        for (;;) {
          const outcome = await this.readOnce(undefined);
          if (outcome !== 'more') break;
          if (this.target && this.cursor.next >= this.target && !this.pullAgain) break;
        }
      } while (this.pullAgain && !this.disposed);
    } finally {
      this.pulling = false;
    }
  }

  // The keeper cannot push: wait for output with long reads instead.
  async poll() {
    while (!this.disposed && !this.cursor.exited) {
      const outcome = await this.readOnce(POLL_WAIT_MS);
      if (outcome === 'failed') await new Promise((resolve) => this.later(2000, resolve));
    }
  }

  // One `read_frames`. Returns 'more', 'done' (up to date or exited) or 'failed'.
  async readOnce(waitMs) {
    if (this.disposed) return 'done';
    const operation = { type: 'read_frames', after: this.cursor.next, max_bytes: null };
    if (waitMs) operation.wait_ms = waitMs;
    const reply = await this.api.operation(this.session, operation);
    mark('read_frames answered');
    if (this.disposed) return 'done';
    if (reply.failure) {
      this.note(`Output not read: ${reply.failure}`);
      return 'failed';
    }
    const { actions, upToDate } = this.cursor.apply(reply);
    let outcome = upToDate ? 'done' : 'more';
    const history = this.readingHistory;
    if (upToDate) this.readingHistory = false;
    for (const action of actions) {
      switch (action.type) {
        case 'reset':
          this.terminal.reset();
          outcome = 'more';
          break;
        case 'gap':
          this.note(action.from === 0 ? 'Earlier output was not kept'
            : `${action.skipped} bytes of output were skipped`);
          break;
        case 'geometry':
          if (this.terminal.cols !== action.cols || this.terminal.rows !== action.rows) {
            this.terminal.resize(action.cols, action.rows);
          }
          break;
        case 'write':
          this.write(action.bytes, history);
          break;
        case 'exited':
          outcome = 'done';
          this.markExited();
          break;
        case 'error':
          this.note(`Output not read: ${action.message}`);
          return 'failed';
      }
    }
    return outcome;
  }

  // Output read back from history is written with its questions left unanswered.
  write(bytes, history) {
    if (history) this.historyWrites += 1;
    this.terminal.write(bytes, () => {
      if (history) this.historyWrites -= 1;
      mark('written to the terminal');
    });
  }

  markExited() {
    if (this.status.exited) return;
    this.status.exited = true;
    this.typist.sessionExited();
    this.onChange(this);
  }

  // Starts the screen over from the oldest output the keeper keeps.
  async reloadOutput() {
    this.cursor.reset();
    this.readingHistory = true;
    this.terminal.reset();
    this.status.notices = [];
    this.status.exited = false;
    this.status.unavailable = false;
    this.onChange(this);
    await this.pull(0);
    if (this.doorbell.state === 'unavailable' || this.doorbell.state === 'exited') {
      this.doorbell = new DoorbellState();
      this.openDoorbell();
    }
  }

  // A notice replaces an earlier one of the same text or topic: one for output skipped, one for
  // keys not sent, counted.
  note(text) {
    const topic = noticeTopic(text);
    const notices = this.status.notices.filter((entry) => entry.text !== text &&
                                                (!topic || noticeTopic(entry.text) !== topic));
    notices.push({ text, at: Date.now() });
    this.status.notices = notices.slice(-3);
    this.onChange(this);
  }

  forgetNotices(topic) {
    this.status.notices = this.status.notices.filter((entry) => noticeTopic(entry.text) !== topic);
    this.onChange(this);
  }

  forgetNote(text) {
    this.status.notices = this.status.notices.filter((entry) => entry.text !== text);
    this.onChange(this);
  }

  dismissNotices() {
    this.status.notices = [];
    this.onChange(this);
  }

  every(ms, callback) {
    const timer = setInterval(callback, ms);
    this.timers.add(() => clearInterval(timer));
  }

  later(ms, callback) {
    const timer = setTimeout(callback, ms);
    this.timers.add(() => clearTimeout(timer));
  }

  dispose() {
    if (this.disposed) return;
    this.perform(this.typist.release());
    this.disposed = true;
    this.becomeReady();
    this.doorbellActions(this.doorbell.stop());
    for (const cancel of this.timers) cancel();
    this.resizeObserver.disconnect();
    this.terminal.dispose();
    this.element.remove();
  }
}

const NOT_SENT = /^Not sent \(\d+ keys[ )]/;
const NOTICE_TOPICS = [/^\d+ bytes of output were skipped$/, NOT_SENT];

function noticeTopic(text) {
  return NOTICE_TOPICS.find((pattern) => pattern.test(text)) || null;
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, Math.floor(value)));
}
