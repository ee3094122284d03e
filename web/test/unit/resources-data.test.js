import { test } from 'node:test';
import assert from 'node:assert/strict';
import { attribute, lastHour, bytesText } from '../../js/data/resources.js';

test('processes go to the session whose tree holds them, agents apart, the rest by owner group', () => {
  const process = (pid, ppid, name, extra = {}) => ({ pid, ppid, name, cpu: 1, resident: 100, footprint: 10 * pid,
                                                      group_id: 'g', group_name: 'Group', kind: 'Process', ports: [], ...extra });
  const snapshot = { at: 5000, processes: [
    process(10, 1, 'bash'), process(11, 10, 'server', { ports: ['127.0.0.1:8080'] }), process(12, 11, 'worker'),
    process(20, 1, 'bash'), process(21, 20, 'claude'),
    process(30, 1, 'unit', { group_id: 'svc', group_name: 'svc.service', kind: 'Service', service: 'svc.service', ports: ['*:22'] }),
    process(40, 1, 'other', { footprint: null }),
  ], history: [{ at: 1000, cpu: 1, memory: 1 }, { at: 1500, cpu: 2, memory: 2 }, { at: 5000, cpu: 3, memory: 3 }] };
  const found = attribute(snapshot, [{ session: 'a', pid: 10, title: 'one' }, { session: 'b', pid: 20, title: 'two' },
                                     { session: 'c', pid: 99, title: 'gone' }]);
  assert.deepEqual(found.sessions.map((entry) => [entry.name, entry.count, entry.memory, entry.ports]),
                   [['one', 3, 330, ['127.0.0.1:8080']]]);
  assert.deepEqual(found.agents.map((entry) => [entry.name, entry.kind, entry.count]), [['two', 'Agent', 2]]);
  assert.deepEqual(found.services.map((entry) => entry.name), ['svc.service']);
  // Only what no session holds: the resident size stands in for an unknown footprint.
  assert.deepEqual(found.other.map((entry) => [entry.name, entry.count, entry.memory]), [['Group', 1, 100]]);
  assert.deepEqual(found.ports.map((port) => [port.address, port.owner, port.service]),
                   [['*:22', 'svc.service', 'svc.service'], ['127.0.0.1:8080', 'one', null]]);
  assert.deepEqual(lastHour(snapshot).map((point) => point.at), [1500, 5000]);
  assert.equal(bytesText(1536), '1.5 KB');
});
