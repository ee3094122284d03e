// One live session of an external host in a tile: its stream (or, where the stream cannot be
// had, a poll view) on the terminal tile's xterm.js terminal. Typing waits for typing control:
// the first key asks for it, and the keys go once it is granted; when another view holds it,
// the tile says so and offers to take it over. Control is given back when the tile goes.
//
// It is a terminal tile whose session is not a keeper's: it keeps the terminal, its size and
// notices, and replaces how output comes and keys go. `typist.state` and `typist.message` are
// what the tile's notices show.
import { TerminalTile } from '../../terminal-tile.js';
import { ExternalStream } from './external-stream.js';
import { ExternalPoll } from './external-poll.js';

// Where this view stands with typing control, in the shape of a terminal tile's typist (its
// `state` and `message`); the lease of a keeper, which a typist gives back, is no part of it.
class Control {
  constructor(state, message = '') {
    this.state = state;
    this.message = message;
  }

  release() {
    return { send: [], notices: [] };
  }
}

export class ExternalTile extends TerminalTile {
  constructor({ api, host, session, onChange }) {
    super({ api, session, onChange });
    this.host = host;
    // observing | acquiring | held | blocked (another view types, or control was lost)
    this.typist = new Control('observing');
    this.queue = [];
    this.sent = null;
  }

  start(container) {
    this.started = true;
    container.appendChild(this.element);
    this.terminal.open(this.element);
    this.terminal.textarea?.addEventListener('focus', () => this.onFocus?.());
    this.element.addEventListener('beforecopy', (event) => {
      if (this.terminal.hasSelection()) event.preventDefault();
    });
    this.resizeObserver.observe(this.element);
    // A page that goes gives control back: its stream ends with it, and a poll view is closed.
    const pageGoes = () => this.transport?.closeAsPageGoes?.();
    window.addEventListener('pagehide', pageGoes);
    this.timers.add(() => window.removeEventListener('pagehide', pageGoes));
    this.connect(ExternalStream);
    this.terminal.write('', () => this.becomeReady());
  }

  connect(Transport) {
    const transport = new Transport(this.api, this.host, this.session, {
      output: (bytes) => { if (this.transport === transport) this.terminal.write(bytes); },
      control: (message) => { if (this.transport === transport) this.controlMessage(message); },
      notice: (text) => this.note(text),
      ended: (reason, fallBack) => { if (this.transport === transport) this.ended(reason, fallBack); },
    });
    this.transport = transport;
    this.status.unavailable = false;
    transport.open();
    // Control asked for on the stream before it ended is asked for again on the poll view.
    if (this.typist.state === 'acquiring') transport.takeControl(this.takingOver);
    this.onChange(this);
  }

  ended(reason, fallBack) {
    if (this.disposed) return;
    if (fallBack && this.transport instanceof ExternalStream) {
      this.note(`Stream: ${reason}; following the session through a poll view`);
      this.connect(ExternalPoll);
      return;
    }
    const name = this.transport.name === 'stream' ? 'Stream' : 'Poll view';
    this.transport = null;
    this.status.unavailable = true;
    this.dropQueue(reason);
    this.typist = new Control('observing');
    this.note(`${name}: ${reason}`);
  }

  // --- typing control ---

  typed(bytes) {
    if (this.disposed || bytes.length === 0) return;
    switch (this.typist.state) {
      case 'held':
        this.transport?.input(bytes);
        return;
      case 'blocked':
        this.note(`Not sent (${bytes.length} bytes): ${this.typist.message}`);
        return;
      case 'observing':
        this.queue.push(bytes);
        this.ask(false);
        return;
      default:
        this.queue.push(bytes);
    }
  }

  typedAhead(bytes) {
    this.typed(bytes);
  }

  // The person takes control from the view that holds it.
  takeControl() {
    this.queue = [];
    this.ask(true);
  }

  ask(takeover) {
    if (!this.transport) {
      this.dropQueue('the session is not connected');
      return;
    }
    this.typist = new Control('acquiring');
    this.takingOver = takeover;
    this.transport.takeControl(takeover);
    this.onChange(this);
  }

  controlMessage(message) {
    if (message.state === 'granted') {
      this.typist = new Control('held');
      const waiting = this.queue;
      this.queue = [];
      for (const bytes of waiting) this.transport.input(bytes);
      this.sent = null;
      this.fit();
    } else if (message.state === 'refused' || (message.state === 'observing' && message.reason)) {
      this.dropQueue(String(message.reason));
      this.typist = new Control('blocked', String(message.reason));
    } else if (message.state === 'observing') {
      this.typist = new Control('observing');
    }
    this.onChange(this);
  }

  dropQueue(reason) {
    const count = this.queue.reduce((sum, bytes) => sum + bytes.length, 0);
    this.queue = [];
    if (count) this.note(`Not sent (${count} bytes): ${reason}`);
  }

  // The line under the tile's head.
  controlLine() {
    const how = this.transport ? this.transport.name : 'not connected';
    const who = { held: 'typing: you', acquiring: 'taking control…', blocked: 'another view has control',
                  observing: 'observing' }[this.typist.state];
    return `${how} · ${who}`;
  }

  // --- the workspace's side ---

  setActive(active) {
    this.active = active;
    if (active) this.fit();
  }

  // The terminal fills its tile; the host hears of the size while this view types.
  fit() {
    if (this.disposed || this.element.offsetWidth === 0 || this.element.offsetHeight === 0) return;
    this.fitAddon.fit();
    const { cols, rows } = this.terminal;
    if (this.typist.state !== 'held' || (this.sent?.cols === cols && this.sent?.rows === rows)) return;
    this.sent = { cols, rows };
    this.transport?.control({ type: 'resize', cols, rows });
  }

  reloadOutput() {
    this.transport?.close();
    this.transport = null;
    this.terminal.reset();
    this.status.notices = [];
    this.typist = new Control('observing');
    this.connect(ExternalStream);
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    if (this.typist.state === 'held') this.transport?.release();
    this.transport?.close();
    this.transport = null;
    this.becomeReady();
    for (const cancel of this.timers) cancel();
    this.resizeObserver.disconnect();
    this.terminal.dispose();
    this.element.remove();
  }
}
