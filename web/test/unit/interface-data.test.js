import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseAction } from '../../js/data/interface.js';

test('view actions: a session here or on a device, or a tab; anything else is none', () => {
  const id = 'a'.repeat(32);
  assert.deepEqual(parseAction(`session:${id}`), { kind: 'session', device: 'local', session: id });
  assert.deepEqual(parseAction(`session:laptop-2:${id}`), { kind: 'session', device: 'laptop-2', session: id });
  assert.deepEqual(parseAction(`session:external-box:s_${id}`), { kind: 'session', device: 'external-box', session: `s_${id}` });
  assert.deepEqual(parseAction('tab:2'), { kind: 'tab', index: 1 });
  for (const text of ['', 'tab:0', 'tab:x', `session:${id.slice(1)}`, `session:external-box:${id}`, `session:a:b:${id}`,
                      'open:thing', `session:${'d'.repeat(33)}:${id}`]) {
    assert.equal(parseAction(text), null, text);
  }
});
