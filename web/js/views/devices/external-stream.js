// A live session of an external host over the service's stream bridge: one WebSocket whose
// first message proves the capability; binary messages carry the terminal's bytes both ways,
// and typing control is asked for and answered in the bridge's control messages.
import { streamUrl } from '../../data/external.js';

export class ExternalStream {
  // `events`: output(bytes), control(message), notice(text), ended(reason, fallBack).
  constructor(api, host, session, events) {
    this.api = api;
    this.host = host;
    this.session = session;
    this.events = events;
    this.name = 'stream';
    this.heard = false;
    this.unavailable = false;
    this.waiting = [];
  }

  open() {
    let socket;
    try {
      socket = new WebSocket(streamUrl(this.host, this.session));
    } catch {
      this.events.ended('the stream was refused', true);
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onopen = () => {
      socket.send(this.api.authMessage());
      for (const message of this.waiting) socket.send(message);
      this.waiting = [];
    };
    socket.onmessage = (event) => {
      this.heard = true;
      if (typeof event.data !== 'string') {
        this.events.output(new Uint8Array(event.data));
        return;
      }
      let message = null;
      try {
        message = JSON.parse(event.data);
      } catch {
        return; // the host's own texts are its own
      }
      if (message?.type === 'control') this.events.control(message);
      else if (message?.type === 'upstream_unavailable') this.unavailable = true;
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      // Refused before it carried anything, or without a host behind it: a poll view may
      // still reach the session.
      if (this.unavailable) this.events.ended('the host is unavailable', true);
      else if (!this.heard) this.events.ended('the stream was refused or unavailable', true);
      else this.events.ended('the stream ended', false);
    };
  }

  send(message) {
    if (!this.socket) return;
    if (this.socket.readyState === WebSocket.CONNECTING) this.waiting.push(message);
    else if (this.socket.readyState === WebSocket.OPEN) this.socket.send(message);
  }

  input(bytes) {
    this.send(bytes);
  }

  control(object) {
    this.send(JSON.stringify(object));
  }

  takeControl(takeover) {
    this.send(JSON.stringify({ type: 'take_control', takeover }));
  }

  release() {
    this.send(JSON.stringify({ type: 'release_control' }));
  }

  close() {
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }
}
