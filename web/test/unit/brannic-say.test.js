// What the page makes of the say route's answers: only a confirmed post is sent, only the
// answers that say so are not sent, and every other outcome stays open (unconfirmed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { say, newOperationId } from '../../js/data/brannic.js';

const answering = (reply) => ({ calls: [], async call(method, path, body) { this.calls.push({ method, path, body }); return reply; } });

test('the say route\'s answers, as outcomes', async () => {
  const cases = [
    [{ ok: true, status: 200, value: { ok: true, obs_id: 'OBS-ops-9', tags: ['signed:ok'], author: 'owner' } }, 'sent', undefined],
    [{ ok: true, status: 200, value: { ok: false, not_sent: true, error: 'Reply source is outside this room' } },
     'not-sent', 'Reply source is outside this room'],
    [{ ok: false, status: 403, message: 'Owner workspace required' }, 'not-sent', 'Owner workspace required'],
    [{ ok: false, status: 502, message: 'Delivery unconfirmed; retry the same message' }, 'unconfirmed',
     'Delivery unconfirmed; retry the same message'],
    [{ ok: false, status: 500, message: 'Delivery unconfirmed' }, 'unconfirmed', 'Delivery unconfirmed'],
    [{ ok: false, status: 0, message: 'The service cannot be reached' }, 'unconfirmed', 'The service cannot be reached'],
    [{ ok: true, status: 200, value: { ok: 'yes' } }, 'unconfirmed', 'Unexpected reply from the service'],
  ];
  for (const [reply, outcome, message] of cases) {
    const result = await say(answering(reply), 'ops', { text: 'hi', opId: 'op-12345678' });
    assert.equal(result.outcome, outcome, JSON.stringify(reply));
    assert.equal(result.message, message, JSON.stringify(reply));
  }
});

test('a post carries its operation id, and the message it answers only when there is one', async () => {
  const api = answering({ ok: true, status: 200, value: { ok: true } });
  await say(api, 'ops', { text: 'a', opId: 'op-12345678' });
  await say(api, 'ops', { text: 'b', opId: 'op-12345678', reply: 'OBS-ops-5' });
  assert.deepEqual(api.calls.map((call) => call.body),
                   [{ text: 'a', op_id: 'op-12345678' }, { text: 'b', op_id: 'op-12345678', reply: 'OBS-ops-5' }]);
  assert.equal(api.calls[0].path, '/api/brannic/rooms/ops/say');
  assert.match(newOperationId(new Uint8Array(12).fill(171)), /^qel-say-(ab){12}$/);
});
