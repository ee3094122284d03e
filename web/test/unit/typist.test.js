import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Typist, ALREADY_CONTROLLED, NOT_ACCEPTED } from '../../js/typist.js';
import { splitInput, INPUT_LIMIT } from '../../js/input-split.js';
import { utf8 } from '../../js/bytes.js';
import { notSentText } from '../../js/keys-ahead.js';

const VIEW = 'browser-0123456789abcdef';

test('input is split at 16,384 bytes', () => {
  const cases = [[0, []], [1, [1]], [16384, [16384]], [16385, [16384, 1]], [40000, [16384, 16384, 7232]]];
  for (const [length, sizes] of cases) {
    assert.deepEqual(splitInput(new Uint8Array(length)).map((p) => p.length), sizes, `${length}`);
  }
  assert.equal(INPUT_LIMIT, 16384);
});

test('the first keystroke takes the lease; inputs are numbered from 1, one at a time', () => {
  const typist = new Typist(VIEW);
  assert.deepEqual(typist.type(utf8('a')).send, [{ type: 'acquire_as', view: VIEW, takeover: false }]);
  assert.deepEqual(typist.type(utf8('b')).send, []); // waits for the lease
  const first = typist.acquired({ type: 'lease', generation: 7 }).send;
  assert.deepEqual(first, [{ type: 'input', generation: 7, sequence: 1, data: [97, 98] }]);
  assert.deepEqual(typist.type(utf8('c')).send, []); // one in flight
  assert.deepEqual(typist.type(utf8('d')).send, []);
  const second = typist.inputAnswered({ type: 'ack', duplicate: false }).send;
  assert.deepEqual(second, [{ type: 'input', generation: 7, sequence: 2, data: [99, 100] }]);
  assert.deepEqual(typist.inputAnswered({ type: 'ack', duplicate: false }).send, []);
});

test('a paste longer than the limit goes as consecutive inputs', () => {
  const typist = new Typist(VIEW);
  typist.type(new Uint8Array(16384 * 2 + 10).fill(120));
  const sizes = [];
  let result = typist.acquired({ type: 'lease', generation: 1 });
  while (result.send.length > 0) {
    const [op] = result.send;
    sizes.push([op.sequence, op.data.length]);
    result = typist.inputAnswered({ type: 'ack', duplicate: false });
  }
  assert.deepEqual(sizes, [[1, 16384], [2, 16384], [3, 10]]);
});

test('a refused or failed input is never sent again; typing resumes only after taking control', () => {
  const refusals = [
    { type: 'error', message: 'stale controller generation' },
    { type: 'error', message: 'input outcome unknown; do not automatically retry' },
    { failure: 'Operation failed; no automatic retry. Check the session before sending input again.' },
  ];
  for (const refusal of refusals) {
    const typist = new Typist(VIEW);
    typist.type(utf8('x'));
    typist.acquired({ type: 'lease', generation: 3 });
    typist.type(utf8('yz'));
    // The stop is said once, by the tile's notice that typing stopped, which counts the keys
    // not sent: those that waited, and those typed since.
    assert.deepEqual(typist.inputAnswered(refusal), { send: [], notices: [] });
    assert.equal(typist.state, 'blocked');
    assert.equal(typist.unsent, 1);
    assert.deepEqual(typist.type(utf8('q')), { send: [], notices: [] });
    typist.type(utf8('ab'), 2);
    assert.equal(typist.unsent, 4);
    assert.deepEqual(typist.takeOver().send, [{ type: 'acquire_as', view: VIEW, takeover: true }]);
    assert.equal(typist.unsent, 0);
    typist.type(utf8('w'));
    const resumed = typist.acquired({ type: 'lease', generation: 4 }).send;
    assert.deepEqual(resumed, [{ type: 'input', generation: 4, sequence: 1, data: [119] }]);
  }
});

test('an interrupt typed while an input is on its way starts an input of its own; one typed ahead goes with its keys', () => {
  const typist = new Typist(VIEW);
  typist.type(utf8('a'));
  typist.acquired({ type: 'lease', generation: 1 });
  for (const key of ['l', 's', '\r', '\x03', 'x', '\x1a']) typist.type(utf8(key));
  const sent = [];
  let result = typist.inputAnswered({ type: 'ack', duplicate: false });
  while (result.send.length > 0) {
    sent.push(Buffer.from(result.send[0].data).toString('latin1'));
    result = typist.inputAnswered({ type: 'ack', duplicate: false });
  }
  sent.push(Buffer.from(typist.type(utf8('p\r\x03q\r'), 5).send[0].data).toString('latin1'));
  assert.deepEqual(sent, ['ls\r', '\x03x', '\x1a', 'p\r\x03q\r']);
});

test('keys typed before the terminal was ready that are refused are shown or counted as not sent, all of them', () => {
  const busy = 'earlier input is still being written: the program is not reading its input; this input was not accepted';
  // The input that carries them is not read: said at once, with the key typed after them, which
  // waited and goes neither.
  const unread = new Typist(VIEW);
  unread.type(utf8('ls\r\x03pwd\r'), 9);
  unread.acquired({ type: 'lease', generation: 2 });
  unread.type(utf8('x'));
  assert.deepEqual(unread.inputAnswered({ type: 'error', message: busy }), { send: [], notices: [notSentText(9, busy)] });
  assert.equal(unread.state, 'blocked');
  // The lease is refused before they go: the notice that typing stopped counts them.
  const refused = new Typist(VIEW);
  refused.type(utf8('ls\r'), 3);
  assert.deepEqual(refused.acquired({ type: 'error', message: 'stale controller generation' }), { send: [], notices: [] });
  assert.deepEqual([refused.state, refused.unsent], ['blocked', 3]);
});

test('an interrupt, quit or suspend key typed on its own goes after an input the keeper did not accept', () => {
  for (const key of ['\x03', '\x1c', '\x1a']) {
    // Typed after the refusal: it goes under the refused input's number, and typing goes on.
    const typist = new Typist(VIEW);
    typist.type(utf8('echo x\r\x03'), 8);
    typist.acquired({ type: 'lease', generation: 5 });
    assert.deepEqual(typist.inputAnswered({ type: 'error', message: NOT_ACCEPTED }).notices,
                     [notSentText(8, NOT_ACCEPTED)]);
    assert.deepEqual(typist.type(utf8(key)), { send: [{ type: 'input', generation: 5, sequence: 1, data: [key.charCodeAt(0)] }],
                                               notices: [] });
    typist.type(utf8('ls'));
    assert.deepEqual(typist.inputAnswered({ type: 'ack', duplicate: false }).send,
                     [{ type: 'input', generation: 5, sequence: 2, data: [108, 115] }]);

    // Typed while the refused input was on its way: it goes; the other keys typed then do not.
    const waiting = new Typist(VIEW);
    waiting.type(utf8('a'));
    waiting.acquired({ type: 'lease', generation: 6 });
    waiting.type(utf8('b'));
    waiting.type(utf8(key));
    const answer = waiting.inputAnswered({ type: 'error', message: NOT_ACCEPTED });
    // Typing goes on, so the keys not sent are said in a notice of their own.
    assert.match(answer.notices[0], /1 typed bytes not sent/);
    assert.deepEqual(answer.send, [{ type: 'input', generation: 6, sequence: 1, data: [key.charCodeAt(0)] }]);
  }
  // Not a key on its own, or after another refusal: not sent.
  const typist = new Typist(VIEW);
  typist.type(utf8('a'));
  typist.acquired({ type: 'lease', generation: 7 });
  typist.inputAnswered({ type: 'error', message: NOT_ACCEPTED });
  assert.deepEqual(typist.type(utf8('\x03\x03')).send, []);
  const stale = new Typist(VIEW);
  stale.type(utf8('a'));
  stale.acquired({ type: 'lease', generation: 7 });
  stale.inputAnswered({ type: 'error', message: 'stale controller generation' });
  assert.deepEqual(stale.type(utf8('\x03')).send, []);
});

test('a lease held by someone else asks the person; one held by this very view is taken back', () => {
  const other = new Typist(VIEW);
  other.type(utf8('a'));
  const refused = other.acquired({ type: 'error', message: ALREADY_CONTROLLED }, false);
  assert.deepEqual(refused.send, []);
  assert.equal(other.state, 'blocked');

  const ours = new Typist(VIEW);
  ours.type(utf8('a'));
  assert.deepEqual(ours.acquired({ type: 'error', message: ALREADY_CONTROLLED }, true).send,
                   [{ type: 'acquire_as', view: VIEW, takeover: true }]);
  // Only once: a second refusal is shown.
  assert.deepEqual(ours.acquired({ type: 'error', message: ALREADY_CONTROLLED }, true).send, []);
  assert.equal(ours.state, 'blocked');
});

test('an exited session takes no input; release gives back a held lease', () => {
  const typist = new Typist(VIEW);
  typist.type(utf8('a'));
  typist.acquired({ type: 'lease', generation: 2 });
  assert.deepEqual(typist.release().send, [{ type: 'release', generation: 2 }]);
  typist.sessionExited();
  assert.deepEqual(typist.type(utf8('b')).send, []);
  assert.deepEqual(typist.takeOver().send, []);
});

test('a lease taken away is said in the words of the workspace', () => {
  const typist = new Typist(VIEW);
  typist.type(utf8('a'));
  typist.acquired({ type: 'lease', generation: 2 });
  typist.inputAnswered({ type: 'error', message: 'stale controller generation' });
  assert.equal(typist.message, 'another view took typing control; take control to type here again');
});

test('a lease that this view no longer holds is asked for again at the next key; an unknown outcome still waits for the person', () => {
  const cases = [
    // Held, then taken over by another view that gave it back.
    [(typist) => { typist.type(utf8('a')); typist.acquired({ type: 'lease', generation: 2 }); typist.inputAnswered({ type: 'ack' }); }, true],
    // Refused while another view held it.
    [(typist) => { typist.type(utf8('a')); typist.acquired({ type: 'error', message: ALREADY_CONTROLLED }); }, true],
    // Refused on the old lease.
    [(typist) => {
      typist.type(utf8('a'));
      typist.acquired({ type: 'lease', generation: 2 });
      typist.inputAnswered({ type: 'error', message: 'stale controller generation' });
    }, true],
    // An input whose outcome is unknown: only the person's explicit taking of control goes on.
    [(typist) => {
      typist.type(utf8('a'));
      typist.acquired({ type: 'lease', generation: 2 });
      typist.inputAnswered({ failure: 'Operation failed; no automatic retry. Check the session before sending input again.' });
    }, false],
  ];
  for (const [act, freed] of cases) {
    const typist = new Typist(VIEW);
    act(typist);
    // The keys that typing's stop held back stay said as the stop goes.
    const said = freed && typist.unsent ? [`Not sent (${typist.unsent} keys): ${typist.message}`] : [];
    assert.deepEqual(typist.leaseGone(), { send: [], notices: said });
    const next = typist.type(utf8('b')).send;
    assert.deepEqual(next, freed ? [{ type: 'acquire_as', view: VIEW, takeover: false }] : []);
  }
});

test('typing stopped because the device was away goes on by itself once it answers; the keys held back stay said', () => {
  const typist = new Typist(VIEW);
  typist.type(utf8('a'));
  typist.acquired({ type: 'lease', generation: 2 });
  typist.inputAnswered({ failure: 'Device unreachable' });
  typist.type(utf8('b'));
  typist.type(utf8('c'));
  assert.deepEqual(typist.reasonGone('another reason'), { send: [], notices: [] });
  assert.deepEqual(typist.reasonGone('Device unreachable'),
                   { send: [{ type: 'acquire_as', view: VIEW, takeover: false }], notices: ['Not sent (2 keys): Device unreachable'] });
  assert.equal(typist.unsent, 0);
  assert.deepEqual(typist.reasonGone('Device unreachable'), { send: [], notices: [] });
});
