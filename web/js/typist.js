// Typing into one session under the keeper's lease: take the lease on the first keystroke,
// number every input 1, 2, 3 under it, send one input at a time so the numbers arrive in order,
// and stop at the first refusal. Nothing typed is ever sent twice: after an error the typed
// bytes are dropped and shown, and typing resumes only when the person takes control again. A
// terminal's interrupt, quit or suspend key typed on its own is the exception: after an input
// the keeper did not accept (the lease still ours, its number free again) it goes at once, so
// that a program that does not read can still be stopped from the keyboard, and typing goes
// on behind it.
//
// Pure: every method returns the operations to send ({type:'acquire_as'|'input'|'release'})
// and the notices to show; the caller performs them and reports the outcome back.
import { INPUT_LIMIT, splitInput } from './input-split.js';
import { concatBytes } from './bytes.js';
import { notSentText } from './keys-ahead.js';

export const ALREADY_CONTROLLED = 'session already controlled; explicit takeover required';
const STALE = 'stale controller generation';
// The keeper's word for a lease that another view took, in the workspace's.
const TAKEN_AWAY = 'another view took typing control; take control to type here again';

// The bytes of the keys that make a terminal signal its program as it comes set up: Ctrl+C,
// Ctrl+\ and Ctrl+Z.
const SIGNAL_KEYS = new Set([0x03, 0x1c, 0x1a]);

// The keeper's refusal of an input that it did not take: nothing of it was written, the lease
// stays, and the input's number is free for the next one.
export const NOT_ACCEPTED =
  'earlier input is still being written: the program is not reading its input; this input was not accepted';

const alone = (bytes) => bytes.length === 1 && SIGNAL_KEYS.has(bytes[0]);

export class Typist {
  constructor(view) {
    this.view = view;
    this.state = 'free'; // free | acquiring | held | blocked | exited
    this.generation = 0;
    this.sequence = 0;
    this.inFlight = false;
    this.queue = [];
    this.message = '';
    this.keysAhead = new WeakMap(); // queued bytes -> how many keys typed before the terminal was ready
    this.keysAheadInFlight = 0;
    // Keys not sent since typing stopped, counted in the one notice that says it stopped.
    this.unsent = 0;
  }

  // Bytes typed by the person; `keysAhead` of their keys were typed before the terminal was
  // ready, so that a refusal says they were not sent. Returns {send: [operations], notices:
  // [texts]}.
  type(bytes, keysAhead = 0) {
    if (bytes.length === 0) return done();
    let resumed = [];
    if (this.state === 'blocked' && this.message === NOT_ACCEPTED && alone(bytes)) {
      resumed = this.stopEnds();
      this.state = 'held';
    }
    if (this.state === 'blocked') {
      this.unsent += keysAhead || 1;
      return done();
    }
    if (this.state === 'exited') {
      if (keysAhead) return done([], [notSentText(keysAhead, this.message)]);
      this.unsent += 1;
      return done([], [`Not sent (${this.unsent} keys): ${this.message}`]);
    }
    this.queue.push(bytes);
    if (keysAhead) this.keysAhead.set(bytes, keysAhead);
    const sent = this.pump();
    return { send: sent.send, notices: [...resumed, ...sent.notices] };
  }

  // Typing's stop ends other than by the person's taking control: the keys it held back stay
  // said, in a notice of their own.
  stopEnds() {
    const notices = this.unsent ? [`Not sent (${this.unsent} keys): ${this.message}`] : [];
    this.message = '';
    this.unsent = 0;
    return notices;
  }

  // The person asked to take typing control, from whoever holds it.
  takeOver() {
    if (this.state === 'exited') return done();
    this.state = 'acquiring';
    this.inFlight = false;
    this.queue = [];
    this.message = '';
    this.unsent = 0;
    return done([{ type: 'acquire_as', view: this.view, takeover: true }]);
  }

  // The session's lease is not this view's (another took it, or it was given back): a lease
  // this view held is gone, and a refusal because another held it no longer stands. The next
  // key asks for the lease again, without taking it over.
  leaseGone() {
    const stale = this.state === 'held' && !this.inFlight;
    const refused = this.state === 'blocked' && (this.message === ALREADY_CONTROLLED || this.message === TAKEN_AWAY);
    if (!stale && !refused) return done();
    const notices = refused ? this.stopEnds() : [];
    this.state = 'free';
    this.message = '';
    this.unsent = 0;
    return this.queue.length ? { ...this.pump(), notices } : done([], notices);
  }

  // Typing stopped for `message` and that reason is gone (the device that could not be reached
  // answers again): typing goes on by itself. The lease is asked for afresh as at a first key, so
  // that this view takes back its own lease and a lease that another view took meanwhile is
  // refused, with its holder named. Nothing refused before is sent, and the keys held back stay
  // said; keys typed from now on wait for the answer.
  reasonGone(message) {
    if (this.state !== 'blocked' || this.message !== message) return done();
    const notices = this.stopEnds();
    this.state = 'free';
    this.queue = [];
    return { ...this.pump(), notices };
  }

  // Answer to an acquire_as: a `lease` response, or a refusal message. `holderIsUs` says that
  // the session's presence names this very view as the holder (a reloaded page of ours).
  acquired(response, holderIsUs = false) {
    if (this.state !== 'acquiring') return done();
    if (response && response.type === 'lease') {
      this.state = 'held';
      this.generation = response.generation;
      this.sequence = 0;
      this.inFlight = false;
      return this.pump();
    }
    const message = refusal(response);
    if (message === ALREADY_CONTROLLED && holderIsUs && !this.retook) {
      this.retook = true;
      return done([{ type: 'acquire_as', view: this.view, takeover: true }]);
    }
    return this.block(message);
  }

  // Answer to an input: an `ack` response, or anything else (an error response, a failed
  // request) whose outcome the person has to inspect.
  inputAnswered(response) {
    if (!this.inFlight) return done();
    this.inFlight = false;
    const keysAhead = this.keysAheadInFlight;
    this.keysAheadInFlight = 0;
    if (response && response.type === 'ack') return this.pump();
    const message = refusal(response);
    if (message === NOT_ACCEPTED) this.sequence -= 1;
    if (message === 'session exited') {
      this.state = 'exited';
      this.message = message;
      return done([], [this.notSent(`Input not sent: ${message}`, message, keysAhead)]);
    }
    return this.block(message, keysAhead);
  }

  // The tile goes away: give the lease back so that others may type.
  release() {
    if (this.state !== 'held') return done();
    this.state = 'free';
    this.queue = [];
    return done([{ type: 'release', generation: this.generation }]);
  }

  sessionExited() {
    this.state = 'exited';
    this.message = 'session exited';
    this.queue = [];
  }

  pump() {
    if (this.state === 'free') {
      this.state = 'acquiring';
      this.retook = false;
      return done([{ type: 'acquire_as', view: this.view, takeover: false }]);
    }
    if (this.state !== 'held' || this.inFlight || this.queue.length === 0) return done();
    // A key that may make the terminal signal its program starts an input of its own: the
    // keeper sends such a key at once when nothing comes before it in its input, as a person's
    // key to a program that does not read, and waits for the program only for what it was
    // given with it (keys typed before the terminal was ready, which go together).
    let count = 1;
    while (count < this.queue.length && !SIGNAL_KEYS.has(this.queue[count][0])) count += 1;
    const taken = this.queue.slice(0, count);
    const pending = concatBytes(taken);
    const [first] = splitInput(pending, INPUT_LIMIT);
    const rest = pending.subarray(first.length);
    this.queue = [...(rest.length > 0 ? [rest] : []), ...this.queue.slice(count)];
    this.keysAheadInFlight = taken.reduce((sum, part) => sum + (this.keysAhead.get(part) || 0), 0);
    this.sequence += 1;
    this.inFlight = true;
    return done([{ type: 'input', generation: this.generation, sequence: this.sequence,
                   data: Array.from(first) }]);
  }

  // Typing stops: the notice that says so counts the keys that wait and will not be sent, with
  // `keysAhead` typed before the terminal was ready in the refused input (they go whole or not
  // at all). After an input the keeper did not accept, interrupt keys typed on their own since
  // still go, and typing goes on.
  block(message, keysAhead = 0) {
    this.state = 'blocked';
    this.message = message;
    const interrupts = message === NOT_ACCEPTED ? this.queue.filter(alone) : [];
    this.queue = this.queue.filter((part) => !interrupts.includes(part));
    // A refusal of control counts what waits in the notice of the stop; an input the program did
    // not read is said at once, what it held (the keys typed before the terminal was ready) with it.
    if (interrupts.length === 0 && message !== NOT_ACCEPTED) {
      this.unsent = this.queue.reduce((sum, part) => sum + keysOf(this.keysAhead, part), keysAhead);
      this.queue = [];
      return done();
    }
    this.unsent = 0;
    const notices = [this.notSent(message, message, keysAhead)];
    if (interrupts.length === 0) return done([], notices);
    this.state = 'held';
    this.message = '';
    this.queue = interrupts;
    return done(this.pump().send, notices);
  }

  // Drops what waits and says what was not sent: the keys typed before the terminal was ready
  // when there are any among it (all of them: they go whole or not at all), else `text` and the
  // count of other typed bytes.
  notSent(text, message, keysAhead) {
    const held = this.queue.reduce((sum, part) => sum + (this.keysAhead.get(part) || 0), keysAhead);
    const dropped = this.dropQueue();
    return held ? notSentText(held, message) : `${text}${droppedNote(dropped)}`;
  }

  dropQueue() {
    let dropped = 0;
    for (const part of this.queue) dropped += part.length;
    this.queue = [];
    return dropped;
  }
}

// A part of the queue is one key, or the keys typed before the terminal was ready that it holds.
function keysOf(keysAhead, part) {
  return keysAhead.get(part) || 1;
}

function done(send = [], notices = []) {
  return { send, notices };
}

function droppedNote(count) {
  return count > 0 ? ` (${count} typed bytes not sent)` : '';
}

function refusal(response) {
  if (response && response.type === 'error' && typeof response.message === 'string') {
    return response.message === STALE ? TAKEN_AWAY : response.message;
  }
  if (response && typeof response.failure === 'string') return response.failure;
  return 'Unexpected reply from the service';
}
