// What the person sees, for programs outside the service, and what they ask the page to show.
// Against the real service.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync, existsSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { serviceGroup, openWorkspace, storedText, until } from '../browser/harness.js';

const group = serviceGroup();

after(() => group.stop());
const start = (options) => group.start(options);

function snapshot(service) {
  try {
    return JSON.parse(readFileSync(join(service.stateDir, 'view-snapshot.json'), 'utf8'));
  } catch {
    return null;
  }
}

test('the view snapshot follows a tab change, and view actions are carried out once', async () => {
  const service = await start();
  const page = await group.browser.context.newPage();
  await openWorkspace(page, service.url);
  await page.click('#new-tab');
  await page.waitForFunction(() => document.querySelectorAll('.tab').length === 2);
  await until(() => snapshot(service)?.tabs?.length === 2 && snapshot(service).tabs[1].active);
  await page.click('.tab >> nth=0');
  const shown = await until(() => {
    const value = snapshot(service);
    return value?.tabs?.[0]?.active ? value : null;
  });
  assert.equal(shown.schema, 'qel.view-snapshot.v1');
  assert.equal(shown.visible, true);
  assert.equal(shown.kind, 'browser');
  assert.deepEqual(shown.tabs.map((tab) => [tab.position, tab.active]), [[1, true], [2, false]]);
  assert.equal(shown.focused.id, shown.tabs[0].tiles[0].id);
  assert.ok(!JSON.stringify(shown).includes(service.capability));

  // An outside program asks for the second tab and a session there.
  const created = await service.api('POST', '/api/sessions');
  const session = created.value.session;
  const queue = join(service.stateDir, 'view-actions.json');
  writeFileSync(`${queue}.tmp`, JSON.stringify(['tab:2', `session:${session}`]), { mode: 0o600 });
  renameSync(`${queue}.tmp`, queue);
  const after = await until(() => {
    const value = snapshot(service);
    return value?.focused?.session === session ? value : null;
  });
  assert.ok(!existsSync(queue));
  assert.deepEqual(after.tabs.map((tab) => tab.active), [false, true]);
  assert.deepEqual(after.focused, { ...after.focused, session, device: 'local' });
  await page.waitForSelector('.tile.focused .xterm-rows');
  // The session shown last, and on which device, are kept for the next page.
  const kept = await until(async () => {
    const reply = await service.api('GET', '/api/ui-state');
    return reply.value.last_session === session ? reply.value : null;
  });
  assert.equal(kept.last_device, 'local');

  // What is not an action is said so, and nothing else happens.
  writeFileSync(queue, JSON.stringify(['tab:9']), { mode: 0o600 });
  await page.waitForSelector('#status-text:has-text("View action: there is no tab 9")');
  assert.ok(!(await storedText(page)).includes(service.capability));
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});
