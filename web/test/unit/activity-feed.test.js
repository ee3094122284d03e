// The activity panel's rows from a transcript's events, as the service answers them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Feed, describe } from '../../js/views/activity/feed.js';

const start = (id, tool = 'Bash', category = 'shell') => ({ kind: 'tool', phase: 'start', at: 't', id, tool, category, sig: '0123456789ab' });
const end = (id, error = false) => ({ kind: 'tool', phase: 'end', at: 't2', id, error });

test('a tool call is one row from its start to its end, across replies', () => {
  const feed = new Feed();
  feed.add([{ kind: 'input', at: 't' }, start('a'), start('b', 'Read', 'files')]);
  feed.add([end('b', true), end('a')]);
  assert.deepEqual(feed.rows.map((row) => [row.kind, row.id, row.state]),
                   [['input', undefined, undefined], ['tool', 'a', 'done'], ['tool', 'b', 'failed']]);
  assert.deepEqual(describe(feed.rows[1]), { title: 'Bash', detail: 'shell · done', state: 'done' });
  assert.deepEqual(describe(feed.rows[2]), { title: 'Read', detail: 'files · failed', state: 'failed' });
});

test('an end whose start came before the feed began has a row of its own; compactions keep their figures', () => {
  const feed = new Feed();
  feed.add([end('gone'), { kind: 'compact', at: 't', before: 150000, after: null, durationMs: 2100 }]);
  assert.deepEqual(describe(feed.rows[0]), { title: 'Tool call', detail: 'done', state: 'done' });
  assert.deepEqual(describe(feed.rows[1]),
                   { title: 'Context compacted', detail: '150,000 → ? tokens in 2.1 s', state: 'compact' });
});

test('the feed keeps its newest 500 rows and forgets the calls it dropped', () => {
  const feed = new Feed();
  feed.add(Array.from({ length: 501 }, (_, n) => start(`c${n}`)));
  assert.equal(feed.rows.length, 500);
  assert.equal(feed.rows[0].id, 'c1');
  feed.add([end('c0')]);
  assert.equal(feed.rows.at(-1).tool, null, 'the dropped call ends in a row of its own');
});
