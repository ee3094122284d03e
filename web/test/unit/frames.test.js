import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FrameCursor } from '../../js/frames.js';
import { base64ToBytes, bytesToBase64, utf8 } from '../../js/bytes.js';

function frame(fields) {
  return { type: 'frame', start: 0, next: 0, gap: false, exited: false, cols: 80, rows: 24,
           geometry_epoch: 0, incarnation: 'a', data_b64: '', ...fields };
}

function text(actions) {
  const decoder = new TextDecoder();
  return actions.filter((a) => a.type === 'write').map((a) => decoder.decode(a.bytes)).join('');
}

test('Base64 round trip of every byte value and of the empty string', () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  assert.deepEqual(base64ToBytes(bytesToBase64(all)), all);
  assert.equal(bytesToBase64(new Uint8Array(0)), '');
  assert.deepEqual(base64ToBytes(''), new Uint8Array(0));
  const big = new Uint8Array(200000).fill(7);
  assert.deepEqual(base64ToBytes(bytesToBase64(big)), big);
});

test('frames advance the cursor, carry geometry and end up to date on an empty frame', () => {
  const cursor = new FrameCursor();
  const { actions, upToDate } = cursor.apply({ type: 'frames', frames: [
    frame({ start: 0, next: 5, data_b64: bytesToBase64(utf8('hello')) }),
    frame({ start: 5, next: 8, cols: 100, rows: 30, geometry_epoch: 1,
            data_b64: bytesToBase64(utf8(' \u00e9')) }),
  ] });
  assert.deepEqual(actions.map((a) => a.type), ['geometry', 'write', 'geometry', 'write']);
  assert.deepEqual(actions[2], { type: 'geometry', cols: 100, rows: 30 });
  assert.equal(text(actions), 'hello \u00e9');
  assert.equal(cursor.next, 8);
  assert.equal(upToDate, false);

  const quiet = cursor.apply({ type: 'frames', frames: [frame({ start: 8, next: 8, cols: 100,
                                                                rows: 30 })] });
  assert.deepEqual(quiet.actions, []);
  assert.equal(quiet.upToDate, true);
});

test('a gap reports the skipped bytes; exited is reported once', () => {
  const cursor = new FrameCursor();
  const first = cursor.apply({ type: 'frames', frames: [
    frame({ start: 4000, next: 4002, gap: true, data_b64: bytesToBase64(utf8('ok')) }),
  ] });
  assert.deepEqual(first.actions[0], { type: 'gap', from: 0, skipped: 4000 });
  const end = cursor.apply({ type: 'frames', frames: [
    frame({ start: 4002, next: 4003, exited: true, data_b64: bytesToBase64(utf8('!')) }),
  ] });
  assert.deepEqual(end.actions.map((a) => a.type), ['write', 'exited']);
  const again = cursor.apply({ type: 'frames', frames: [frame({ start: 4003, next: 4003,
                                                                exited: true })] });
  assert.deepEqual(again.actions, []);
});

test('a new incarnation or a cursor ahead of the output starts the screen over', () => {
  const cursor = new FrameCursor();
  cursor.apply({ type: 'frames', frames: [frame({ next: 3, data_b64: bytesToBase64(utf8('abc')) })] });
  const moved = cursor.apply({ type: 'frames', frames: [
    frame({ start: 3, next: 6, incarnation: 'b', data_b64: bytesToBase64(utf8('xyz')) }),
  ] });
  assert.deepEqual(moved.actions, [{ type: 'reset' }]);
  assert.equal(cursor.next, 0);

  cursor.apply({ type: 'frames', frames: [frame({ next: 9, data_b64: bytesToBase64(utf8('123456789')) })] });
  const ahead = cursor.apply({ type: 'error', message: 'cursor is ahead of session output' });
  assert.deepEqual(ahead.actions, [{ type: 'reset' }]);
  assert.equal(cursor.next, 0);
});

test('other replies are errors to show and leave the cursor alone', () => {
  const cursor = new FrameCursor();
  cursor.apply({ type: 'frames', frames: [frame({ next: 2, data_b64: 'aGk=' })] });
  for (const reply of [{ type: 'error', message: 'invalid session' }, { type: 'status' }, null]) {
    const { actions } = cursor.apply(reply);
    assert.equal(actions.length, 1);
    assert.equal(actions[0].type, 'error');
    assert.equal(cursor.next, 2);
  }
});
