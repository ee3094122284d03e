import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DoorbellState, PREDATES_PUSH } from '../../js/doorbell-state.js';

function relaying(cursor = 0) {
  const doorbell = new DoorbellState();
  assert.deepEqual(doorbell.start(), [{ do: 'open' }]);
  assert.deepEqual(doorbell.opened(cursor), [{ do: 'authenticate' }, { do: 'subscribe', after: cursor }]);
  return doorbell;
}

test('events: output pulls up to its position, heartbeats do nothing, junk is ignored', () => {
  const doorbell = relaying(42);
  assert.deepEqual(doorbell.message('{"epoch":0,"next":57,"type":"output"}'), [{ do: 'pull', target: 57 }]);
  assert.deepEqual(doorbell.message('{"type":"heartbeat"}'), []);
  assert.deepEqual(doorbell.message('not json'), []);
  assert.deepEqual(doorbell.message('{"type":"later"}'), []);
});

test('the last words: exited, polling and unavailable never reopen', () => {
  const cases = [
    ['{"type":"exited"}', [{ do: 'pull', target: 0 }, { do: 'exited' }], 'exited'],
    [`{"reason":"${PREDATES_PUSH}","type":"unsupported"}`, [{ do: 'poll' }], 'polling'],
    ['{"reason":"session unavailable","type":"unsupported"}',
     [{ do: 'unavailable', reason: 'session unavailable' }], 'unavailable'],
  ];
  for (const [text, actions, state] of cases) {
    const doorbell = relaying();
    assert.deepEqual(doorbell.message(text), actions);
    assert.equal(doorbell.state, state);
    assert.deepEqual(doorbell.closed(), []);
    assert.deepEqual(doorbell.message('{"next":1,"type":"output"}'), []);
  }
});

test('a closed socket is reopened later and later, and sooner again once events flow', () => {
  const doorbell = relaying();
  const delays = [];
  for (let i = 0; i < 7; i++) {
    const actions = doorbell.closed();
    assert.deepEqual(actions[0], { do: 'pull', target: 0 });
    delays.push(actions[1].delayMs);
    assert.deepEqual(doorbell.start(), [{ do: 'open' }]);
  }
  assert.deepEqual(delays, [500, 1000, 2000, 4000, 8000, 10000, 10000]);
  doorbell.opened(5);
  doorbell.message('{"type":"heartbeat"}');
  assert.equal(doorbell.closed()[1].delayMs, 500);
});

test('stop closes an open socket and nothing reopens it', () => {
  const doorbell = relaying();
  assert.deepEqual(doorbell.stop(), [{ do: 'close' }]);
  assert.deepEqual(doorbell.closed(), []);
  assert.deepEqual(doorbell.start(), []);
});
