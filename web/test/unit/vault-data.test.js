import { test } from 'node:test';
import assert from 'node:assert/strict';
import { secretProblem, runProblem, splitArguments, recordSummary, newestFirst } from '../../js/data/vault.js';

test('the vault rules are checked before anything is sent', () => {
  assert.equal(secretProblem('A_1', ''), null);
  assert.equal(secretProblem('x'.repeat(128), 'v'), null);
  assert.match(secretProblem('', 'v'), /name/);
  assert.match(secretProblem('x'.repeat(129), 'v'), /1 to 128/);
  assert.match(secretProblem('a-b', 'v'), /1 to 128/);
  assert.match(secretProblem('é', 'v'), /1 to 128/);
  assert.match(secretProblem('A', `${'é'.repeat(32768)}x`), /value holds at most 65,536 bytes/);
  // The value goes in a request of at most 65,536 bytes, as JSON writes it (38 bytes around it).
  for (const [value, fits] of [['x'.repeat(65498), true], ['x'.repeat(65499), false], ['é'.repeat(32749), true],
                               ['é'.repeat(32750), false], ['"'.repeat(32749), true], ['"'.repeat(32750), false]]) {
    const problem = secretProblem('A', value);
    if (fits) assert.equal(problem, null, value.slice(0, 4));
    else assert.match(problem, /Too long to send/, value.slice(0, 4));
  }
  assert.equal(runProblem('/bin/sh', []), null);
  assert.match(runProblem('sh', []), /absolute/);
  assert.equal(runProblem('/bin/sh', new Array(128).fill('a')), null);
  assert.match(runProblem('/bin/sh', new Array(129).fill('a')), /128/);
  assert.deepEqual(splitArguments('-c\n\necho a b\r\n'), ['-c', 'echo a b']);
});

test('audit records show their names and details newest first, never a value', () => {
  const audit = [
    { sequence: 1, at: 1, action: 'opened', details: { authority: 'local desktop owner' } },
    { sequence: 3, at: 3, action: 'released_to_process_launch',
      details: { secrets: ['A', 'B'], executable: '/usr/bin/x', argument_count: 1, sha256: 'f'.repeat(64) } },
    { sequence: 2, at: 2, action: 'stored', details: { secret: 'A' } },
    { sequence: 4, at: 4, action: 'session_started', details: { session: 'ab'.repeat(16) } },
    { sequence: 5, at: 5, action: 'release_refused',
      details: { secrets: ['A'], command: '/srv/x', reason: 'folder /srv is writable by every account',
        authority: 'local desktop owner' } },
  ];
  assert.deepEqual(newestFirst(audit).map((record) => record.sequence), [5, 4, 3, 2, 1]);
  assert.deepEqual(recordSummary(audit[1]), { names: ['A', 'B'], extra: '/usr/bin/x · 1 argument' });
  assert.deepEqual(recordSummary(audit[2]), { names: ['A'], extra: '' });
  assert.deepEqual(recordSummary(audit[3]), { names: [], extra: 'session abababab' });
  assert.deepEqual(recordSummary(audit[4]),
    { names: ['A'], extra: '/srv/x · folder /srv is writable by every account' });
  assert.deepEqual(newestFirst(null), []);
});
