// Follows one session's output through `read_frames` replies: keeps the cursor, notices a new
// keeper incarnation, gaps and the end of output, and tells the terminal what to do, in order.
import { base64ToBytes } from './bytes.js';

export class FrameCursor {
  constructor() {
    this.reset();
  }

  reset() {
    this.next = 0;
    this.incarnation = null;
    this.epoch = null;
    this.cols = null;
    this.rows = null;
    this.exited = false;
  }

  // Takes the JSON reply of a `read_frames` operation. Returns a list of actions:
  //   {type: 'reset'}                     the history belongs to a new keeper: clear the screen
  //   {type: 'gap', skipped}              output between the cursor and the frame was lost
  //   {type: 'geometry', cols, rows}      bytes that follow were written for this size
  //   {type: 'write', bytes}
  //   {type: 'exited'}
  //   {type: 'error', message}            the keeper refused the read
  // and, in `upToDate`, whether the reply ended with a frame without data.
  apply(reply) {
    const actions = [];
    let upToDate = false;
    if (!reply || typeof reply !== 'object') {
      actions.push({ type: 'error', message: 'Unexpected reply from the service' });
      return { actions, upToDate };
    }
    if (reply.type === 'error') {
      if (reply.message === 'cursor is ahead of session output') {
        // The keeper's history starts over (a new keeper under the same id): read it anew.
        this.reset();
        actions.push({ type: 'reset' });
      } else {
        actions.push({ type: 'error', message: String(reply.message) });
      }
      return { actions, upToDate };
    }
    if (reply.type !== 'frames' || !Array.isArray(reply.frames)) {
      actions.push({ type: 'error', message: 'Unexpected reply from the service' });
      return { actions, upToDate };
    }
    for (const frame of reply.frames) {
      if (!frame || frame.type !== 'frame') continue;
      if (this.incarnation !== null && frame.incarnation !== this.incarnation) {
        // Positions of another keeper mean nothing here; its bytes from 0 follow on the next read.
        this.reset();
        actions.push({ type: 'reset' });
        return { actions, upToDate: false };
      }
      this.incarnation = frame.incarnation;
      const bytes = base64ToBytes(frame.data_b64);
      if (frame.gap && frame.start > this.next) {
        actions.push({ type: 'gap', from: this.next, skipped: frame.start - this.next });
      }
      if (frame.cols !== this.cols || frame.rows !== this.rows) {
        this.cols = frame.cols;
        this.rows = frame.rows;
        actions.push({ type: 'geometry', cols: frame.cols, rows: frame.rows });
      }
      this.epoch = frame.geometry_epoch;
      if (bytes.length > 0) actions.push({ type: 'write', bytes });
      if (typeof frame.next === 'number' && frame.next >= this.next) this.next = frame.next;
      if (frame.exited && !this.exited) {
        this.exited = true;
        actions.push({ type: 'exited' });
      }
      upToDate = bytes.length === 0;
    }
    return { actions, upToDate };
  }
}
