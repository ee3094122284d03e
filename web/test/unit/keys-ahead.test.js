import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyBytes } from '../../js/key-bytes.js';
import { KeysAhead, KEYS_AHEAD_LIMIT, handKeysTo, notSentText } from '../../js/keys-ahead.js';
import { utf8 } from '../../js/bytes.js';

const key = (name, mods = {}) => ({ key: name, ctrl: false, alt: false, shift: false, meta: false, ...mods });
const text = (bytes) => (bytes === null ? null : Buffer.from(bytes).toString('latin1'));

test('a key sends what the terminal sends for it', () => {
  const cases = [
    [key('a'), 'a'], [key('A', { shift: true }), 'A'], [key(' '), ' '], [key('é'), '\xc3\xa9'],
    [key('Enter'), '\r'], [key('Enter', { alt: true }), '\x1b\r'], [key('Backspace'), '\x7f'],
    [key('Backspace', { ctrl: true }), '\b'], [key('Tab'), '\t'], [key('Tab', { shift: true }), '\x1b[Z'],
    [key('Escape'), '\x1b'], [key('c', { ctrl: true }), '\x03'], [key('C', { ctrl: true }), '\x03'],
    [key('[', { ctrl: true }), '\x1b'], [key(' ', { ctrl: true }), '\x00'], [key('b', { alt: true }), '\x1bb'],
    [key('ArrowUp'), '\x1b[A'], [key('ArrowLeft', { ctrl: true }), '\x1b[1;5D'], [key('Home'), '\x1b[H'],
    [key('Delete'), '\x1b[3~'], [key('PageDown', { ctrl: true }), '\x1b[6;5~'], [key('F1'), '\x1bOP'],
    [key('F5'), '\x1b[15~'], [key('F12', { shift: true }), '\x1b[24;2~'],
    // Not a terminal's: modifiers alone, dead keys, the application's Ctrl+Shift commands,
    // a page's scrolling, and Super.
    [key('Shift', { shift: true }), null], [key('Dead'), null], [key('Q', { ctrl: true, shift: true }), null],
    [key('PageUp', { shift: true }), null], [key('a', { meta: true }), null], [key('%', { ctrl: true }), null],
    [{}, null], [null, null],
  ];
  for (const [described, expected] of cases) {
    assert.equal(text(keyBytes(described)), expected, JSON.stringify(described));
  }
  assert.equal(text(keyBytes(key('ArrowUp'), { applicationCursor: true })), '\x1bOA');
  assert.equal(text(keyBytes(key('End'), { applicationCursor: true })), '\x1bOF');
});

test('held keys are released in order, the application\'s first, and end the hold', () => {
  const ahead = new KeysAhead();
  assert.equal(ahead.holding, true);
  ahead.handOver({ keys: [key('e'), key('c')], lost: 0 });
  for (const name of ['h', 'o', 'Enter']) ahead.hold(key(name));
  assert.equal(ahead.count, 5);
  const { bytes, dropped } = ahead.release();
  assert.deepEqual([text(bytes), dropped], ['echo\r', 0]);
  assert.equal(ahead.holding, false);
  assert.equal(ahead.count, 0);
});

test('keys the application could not keep drop every held key, never a part', () => {
  const tooMany = 'more keys were typed than the window keeps while it opens';
  const cases = [
    [{ keys: [key('l')], lost: 3 }, 5, tooMany],
    [{ keys: [key('l')], lost: 3, why: 'too-many' }, 5, tooMany],
    [{ keys: [key('l'), { key: 5 }], lost: 0 }, 3, tooMany],
    // A paste among them that the clipboard gave no text for, or did not answer for: said so.
    [{ keys: [], lost: 2, why: 'no-text' }, 3, 'the clipboard had no text for the paste typed among them'],
    [{ keys: [], lost: 2, why: 'no-answer' }, 3, 'the clipboard did not answer for the paste typed among them'],
  ];
  for (const [handed, expected, reason] of cases) {
    const ahead = new KeysAhead();
    ahead.hold(key('x'));
    ahead.handOver(handed);
    assert.deepEqual(ahead.release(), { bytes: new Uint8Array(0), dropped: expected, reason }, JSON.stringify(handed));
  }
  // Past the limit, the page's own keys too: none are sent.
  const many = new KeysAhead();
  for (let i = 0; i <= KEYS_AHEAD_LIMIT; i++) many.hold(key('F12', { ctrl: true, alt: true, meta: true }));
  assert.deepEqual(many.release(), { bytes: new Uint8Array(0), dropped: KEYS_AHEAD_LIMIT + 1, reason: tooMany });
  // At the limit, the longest keys still fit one input.
  const full = new KeysAhead();
  for (let i = 0; i < KEYS_AHEAD_LIMIT; i++) full.hold(key('F12', { ctrl: true, alt: true, meta: true }));
  assert.equal(full.release().bytes.length, 16384);
  const clean = new KeysAhead();
  clean.handOver({ keys: [], lost: 0 });
  clean.handOver(undefined);
  assert.equal(clean.count, 0);
});

test('a paste among held keys goes in its place, as the terminal sends a paste', () => {
  const cases = [
    [{}, 'echo one\rtwo\r\r'],
    [{ bracketedPaste: true }, 'e\x1b[200~cho one\rtwo\r\x1b[201~\r'],
  ];
  for (const [modes, expected] of cases) {
    const ahead = new KeysAhead();
    ahead.handOver({ keys: [key('e')], lost: 0 });
    ahead.hold({ paste: 'cho one\ntwo\r\n' });
    ahead.hold(key('Enter'));
    assert.equal(ahead.count, 3);
    const { bytes, dropped } = ahead.release(modes);
    assert.deepEqual([text(bytes), dropped], [expected, 0], JSON.stringify(modes));
  }
  // One the application kept is taken like its keys.
  const handed = new KeysAhead();
  handed.handOver({ keys: [{ paste: 'pasted' }, key('Enter')], lost: 0 });
  assert.equal(text(handed.release().bytes), 'pasted\r');
  // A paste that would make the held keys longer than one input: none of them are sent.
  const long = new KeysAhead();
  long.hold(key('a'));
  long.hold({ paste: 'x'.repeat(16384) });
  assert.deepEqual(long.release(), { bytes: new Uint8Array(0), dropped: 2,
    reason: 'what was typed and pasted is longer than one input of the terminal (16384 bytes)' });
});

function fakeTerminal() {
  const terminal = { disposed: false, focused: false, sent: [], modes: () => ({ applicationCursor: false }) };
  terminal.ready = new Promise((resolve) => { terminal.becomeReady = resolve; });
  terminal.focusTerminal = () => { terminal.focused = true; };
  terminal.typedAhead = (bytes, count) => terminal.sent.push(text(bytes), count);
  return terminal;
}

test('keys wait for the terminal, then go to it once, with the focus', async () => {
  const ahead = new KeysAhead();
  const terminal = fakeTerminal();
  const notSent = [];
  ahead.hold(key('l'));
  const handing = handKeysTo(ahead, terminal, () => true, (...args) => notSent.push(args));
  ahead.hold(key('s')); // typed while the terminal reads its screen
  terminal.becomeReady();
  await handing;
  assert.deepEqual([terminal.sent, terminal.focused, notSent], [['ls', 2], true, []]);
  assert.equal(ahead.holding, false);
});

test('keys meant for a terminal the person left, or one that went away, are dropped whole', async () => {
  for (const leave of ['moved', 'disposed']) {
    const ahead = new KeysAhead();
    const terminal = fakeTerminal();
    const notSent = [];
    ahead.hold(key('l'));
    ahead.hold(key('s'));
    const handing = handKeysTo(ahead, terminal, () => leave !== 'moved', (...args) => notSent.push(args));
    if (leave === 'disposed') terminal.disposed = true;
    terminal.becomeReady();
    await handing;
    assert.deepEqual(terminal.sent, [], leave);
    assert.deepEqual(notSent, [[2, 'the focus moved before the terminal was ready']], leave);
  }
});

test('a hand-over overtaken by another destination leaves the keys to that one', async () => {
  const ahead = new KeysAhead();
  const first = fakeTerminal();
  const second = fakeTerminal();
  ahead.hold(key('a'));
  const toFirst = handKeysTo(ahead, first, () => true, () => {});
  ahead.resume(); // the person opened another session meanwhile
  ahead.hold(key('b'));
  const toSecond = handKeysTo(ahead, second, () => true, () => {});
  second.becomeReady();
  first.becomeReady();
  await Promise.all([toFirst, toSecond]);
  assert.deepEqual([first.sent, second.sent], [[], ['ab', 2]]);
  // Dropped keys are counted and named.
  ahead.resume();
  ahead.hold(key('x'));
  assert.equal(ahead.drop(), 1);
  assert.equal(notSentText(1, 'why'), 'Not sent (1 keys typed before the terminal was ready): why');
  assert.equal(utf8('x').length, 1);
});
