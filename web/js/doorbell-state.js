// The life of one session's doorbell, without the socket: which messages to send, when to pull
// output, when to fall back to polling, and when to open a new socket after one closed.
// The service never retries a doorbell, so the client opens a new one, waiting longer each
// time the socket closes before it ever carried an event.

export const PREDATES_PUSH = 'this keeper predates push; polling';
export const UNAVAILABLE = 'session unavailable';
const FIRST_DELAY_MS = 500;
const LONGEST_DELAY_MS = 10000;

export class DoorbellState {
  constructor() {
    this.state = 'idle'; // idle | opening | relaying | waiting | polling | exited | unavailable | stopped
    this.failures = 0;
  }

  start() {
    if (this.state !== 'idle' && this.state !== 'waiting') return [];
    this.state = 'opening';
    return [{ do: 'open' }];
  }

  // The socket is open: prove the capability, then subscribe from the cursor.
  opened(cursor) {
    if (this.state !== 'opening') return [];
    this.state = 'relaying';
    return [{ do: 'authenticate' }, { do: 'subscribe', after: cursor }];
  }

  message(text) {
    if (this.state !== 'relaying') return [];
    let event;
    try {
      event = JSON.parse(text);
    } catch {
      return [];
    }
    if (!event || typeof event !== 'object') return [];
    switch (event.type) {
      case 'output':
        this.failures = 0;
        return [{ do: 'pull', target: Number(event.next) || 0 }];
      case 'heartbeat':
        this.failures = 0;
        return [];
      case 'exited':
        this.state = 'exited';
        return [{ do: 'pull', target: 0 }, { do: 'exited' }];
      case 'unsupported':
        if (event.reason === PREDATES_PUSH) {
          this.state = 'polling';
          return [{ do: 'poll' }];
        }
        this.state = 'unavailable';
        return [{ do: 'unavailable', reason: String(event.reason || UNAVAILABLE) }];
      default:
        return [];
    }
  }

  // The socket closed (or failed to open). Unless the doorbell has said its last word, open a
  // new one after a delay, and pull once in case output arrived while nobody listened.
  closed() {
    if (this.state !== 'opening' && this.state !== 'relaying') return [];
    this.state = 'waiting';
    const delayMs = Math.min(LONGEST_DELAY_MS, FIRST_DELAY_MS * 2 ** this.failures);
    this.failures += 1;
    return [{ do: 'pull', target: 0 }, { do: 'reopen', delayMs }];
  }

  stop() {
    const wasOpen = this.state === 'opening' || this.state === 'relaying';
    this.state = 'stopped';
    return wasOpen ? [{ do: 'close' }] : [];
  }
}
