import { test } from 'node:test';
import assert from 'node:assert/strict';
import { outcome } from '../../js/data/tests.js';

test('a run comes to its result, or to its state while it has none', () => {
  assert.equal(outcome(null), 'never run');
  assert.equal(outcome({ state: 'running or stopped', result: null }), 'running or stopped');
  assert.equal(outcome({ state: 'done', result: { passed: true } }), 'passed');
  assert.equal(outcome({ state: 'done', result: { passed: false } }), 'failed');
  assert.equal(outcome({ state: 'done', result: { status: 'timed out' } }), 'timed out');
  assert.equal(outcome({ state: 'done', result: 3 }), 'done');
});
