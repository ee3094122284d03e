// A session of an external host through a poll view of the service, where its stream cannot
// be had: the view is opened, its numbered frames read page by page, and input, control
// objects and typing control sent one request at a time, in order.
import { viewOperation, viewOperationAsPageGoes } from '../../data/external.js';

const POLL_MS = 250;
// A send's body holds at most 65,536 bytes: input goes in pieces of which the hexadecimal
// digits fit in it with room to spare.
const INPUT_PIECE = 16384;

export class ExternalPoll {
  // `events`: output(bytes), control(message), notice(text), ended(reason, fallBack).
  constructor(api, host, session, events) {
    this.api = api;
    this.host = host;
    this.session = session;
    this.events = events;
    this.name = 'poll view';
    this.closed = false;
    this.after = 0;
    this.queue = Promise.resolve();
  }

  call(operation) {
    return viewOperation(this.api, this.host, this.session, { ...operation, view: this.view });
  }

  open() {
    this.queue = viewOperation(this.api, this.host, this.session, { op: 'open' }).then((result) => {
      if (!result.ok) {
        this.closed = true;
        this.events.ended(result.message, false);
        return;
      }
      this.view = result.value.view;
      this.read();
    });
  }

  async read() {
    while (!this.closed) {
      const result = await this.call({ op: 'read', after: this.after });
      if (this.closed) return;
      if (!result.ok) {
        this.end(result.message);
        return;
      }
      for (const { seq, frame } of result.value.frames) {
        if (typeof frame?.data === 'string') this.events.output(hexBytes(frame.data));
        this.after = seq;
      }
      if (result.value.closed) {
        this.end('the view ended');
        return;
      }
      if (result.value.frames.length === 0) await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
  }

  end(reason) {
    this.closed = true;
    this.events.ended(reason, false);
  }

  // One request after the other, so that input arrives in the order it was typed.
  then(operation, answered, evenClosed = false) {
    this.queue = this.queue.then(async () => {
      if (!this.view || (this.closed && !evenClosed)) return;
      answered(await this.call(operation));
    });
  }

  input(bytes) {
    for (let at = 0; at < bytes.length; at += INPUT_PIECE) {
      this.then({ op: 'send', data: bytesHex(bytes.subarray(at, at + INPUT_PIECE)) }, (result) => this.sent(result));
    }
  }

  control(object) {
    this.then({ op: 'send', control: object }, (result) => this.sent(result));
  }

  sent(result) {
    if (result.ok) return;
    if (result.status === 403) this.events.control({ type: 'control', state: 'observing', reason: result.message });
    else this.events.notice(`Not sent: ${result.message}`);
  }

  takeControl(takeover) {
    this.then({ op: 'take_control', takeover }, (result) => {
      this.events.control(result.ok
        ? { type: 'control', state: 'granted', generation: result.value.generation }
        : { type: 'control', state: 'refused', reason: result.message });
    });
  }

  release() {
    this.then({ op: 'release_control' }, () => {});
  }

  // The page goes: its view is closed, which gives up its typing control, in a request that
  // outlives the page.
  closeAsPageGoes() {
    if (this.closed || !this.view) return;
    this.closed = true;
    viewOperationAsPageGoes(this.api, this.host, this.session, { op: 'close', view: this.view });
  }

  // Closing the view gives up its typing control too.
  close() {
    if (this.closed) return;
    this.closed = true;
    this.then({ op: 'close' }, () => {}, true);
  }
}

function hexBytes(hex) {
  const bytes = new Uint8Array(hex.length >> 1);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(i * 2, 2), 16);
  return bytes;
}

function bytesHex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
