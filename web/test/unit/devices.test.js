import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DeviceSessionApi, DEVICE_READ_BUDGET, reachability, UNREACHABLE } from '../../js/data/devices.js';

// An Api that answers each call with the next of `replies` and keeps what it was asked.
function scriptedApi(replies) {
  const calls = [];
  return { calls, call: async (method, path, body) => { calls.push({ method, path, body }); return replies.shift(); } };
}

test('a device session\'s reads fit the exchange, its calls go through the relay, and they tell whether the device answers', async () => {
  const api = scriptedApi([
    { ok: true, status: 200, value: { type: 'frames', frames: [] } },
    { ok: true, status: 200, value: { type: 'frames', frames: [] } },
    { ok: false, status: 502, message: UNREACHABLE },
    { ok: false, status: 409, message: 'Device refused the request' },
    { ok: true, status: 200, value: { type: 'ack' } },
  ]);
  const session = new DeviceSessionApi(api, 'peer-1');
  assert.equal(session.doorbellUrl('x'), null);
  await session.operation('abc', { type: 'read_frames', after: 3, max_bytes: null, wait_ms: 25000 });
  await session.operation('abc', { type: 'read_frames', after: 3, max_bytes: 4096 });
  assert.deepEqual(api.calls.map((call) => call.body.max_bytes), [DEVICE_READ_BUDGET, 4096]);
  assert.equal(DEVICE_READ_BUDGET, 1048576);
  assert.equal(api.calls[0].path, '/api/devices/peer-1/sessions/abc');
  assert.equal(api.calls[0].body.wait_ms, 25000);

  const heard = [];
  reachability.onChange((device, reachable) => heard.push([device, reachable]));
  assert.deepEqual(await session.operation('abc', { type: 'input', generation: 1, sequence: 1, data: [97] }),
                   { failure: UNREACHABLE, status: 502 });
  assert.equal(reachability.reachable('peer-1'), false);
  await session.operation('abc', { type: 'hello' });
  assert.equal(reachability.reachable('peer-1'), false, 'a refused request leaves it as it was');
  await session.operation('abc', { type: 'hello' });
  assert.equal(reachability.reachable('peer-1'), true);
  assert.deepEqual(heard, [['peer-1', false], ['peer-1', true]]);

  // The lease given back as the page goes takes the relay too.
  const gone = [];
  api.callAsPageGoes = (method, path, body) => gone.push([method, path, body.type]);
  session.operationAsPageGoes('abc', { type: 'release', generation: 1 });
  assert.deepEqual(gone, [['POST', '/api/devices/peer-1/sessions/abc', 'release']]);
});
