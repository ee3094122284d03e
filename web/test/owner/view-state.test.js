// What the person sees, for programs outside the service, and what they ask the page to show;
// and the end-to-end tests view with a stand-in for the test runner. Against the real service.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync, existsSync, mkdirSync, chmodSync, renameSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serviceGroup, openWorkspace, storedText, until, waitForLine } from '../browser/harness.js';

const group = serviceGroup();
const folder = mkdtempSync(join(tmpdir(), 'qel-tests-view-'));

after(async () => {
  await group.stop();
  rmSync(folder, { recursive: true, force: true });
});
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
  // A name given to the session elsewhere reaches the snapshot with the next session list.
  assert.equal((await service.api('POST', '/api/session-labels', { device: 'local', id: session, name: 'build box' })).status, 200);
  await until(() => snapshot(service)?.focused?.title === 'build box');

  // What is not an action is said so, and nothing else happens.
  writeFileSync(queue, JSON.stringify(['tab:9']), { mode: 0o600 });
  await page.waitForSelector('#status-text:has-text("View action: there is no tab 9")');
  assert.ok(!(await storedText(page)).includes(service.capability));
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});

test('a hidden page posts no view snapshot, and posts again as it is shown', async () => {
  const service = await start();
  const page = await group.browser.context.newPage();
  const posted = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/api/view-snapshot')) posted.push(JSON.parse(request.postData()));
  });
  await openWorkspace(page, service.url);
  await until(() => snapshot(service)?.visible === true);
  // As the browser tells a page that it is hidden (another tab in front) and shown again.
  const seen = (state) => page.evaluate((value) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => value });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
  const session = (await service.api('POST', '/api/sessions')).value.session;
  await page.waitForSelector(`#session-list .session[data-session="${session}"]`);
  await seen('hidden');
  // What it shows changes while hidden: the session opens in a new tab, up to its prompt.
  await page.click('#new-tab');
  await page.click(`#session-list .session[data-session="${session}"]`);
  await waitForLine(page, (line) => /[$#] ?$/.test(line.trimEnd()));
  await seen('visible');
  await until(() => snapshot(service)?.tabs?.length === 2 && snapshot(service).focused?.session === session);
  assert.deepEqual(posted.filter((body) => body.visible !== true), []);
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});

test('two windows keep each other\'s interface state: each saves only what it changed', async () => {
  const service = await start();
  const viewOf = async (page) => (await page.getAttribute('#view-line', 'title')).split(' ').pop();
  const typing = async () => (await service.api('GET', '/api/ui-state')).value.typing;
  const first = await group.browser.context.newPage();
  await openWorkspace(first, service.url);
  const one = await viewOf(first);
  await until(async () => (await typing())[one]);
  const second = await group.browser.context.newPage();
  await openWorkspace(second, service.url);
  const two = await viewOf(second);
  await until(async () => (await typing())[two]);
  // The first window, read before the second took its id, shows a session: the session is
  // kept, and so is the second window's id.
  const session = (await service.api('POST', '/api/sessions')).value.session;
  await first.click(`#session-list .session[data-session="${session}"]`);
  const state = await until(async () => {
    const value = (await service.api('GET', '/api/ui-state')).value;
    return value.last_session === session ? value : null;
  });
  assert.deepEqual([state.last_device, state.typing[one], state.typing[two]], ['local', 'browser', 'browser']);
  await first.close();
  await second.close();
  assert.deepEqual(group.browser.problems, []);
});

test('an idle page keeps one session list in flight, and reads again only what shows something', async () => {
  const service = await start();
  const page = await group.browser.context.newPage();
  await openWorkspace(page, service.url);
  await page.waitForSelector('[data-needs="devices"]');
  await page.waitForSelector('[data-needs="hosts"]');
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let lists = 0;
  await page.route('**/api/sessions', async (route) => {
    if (route.request().method() === 'GET') {
      lists += 1;
      await held;
    }
    await route.continue();
  });
  const asked = { layout: 0, places: 0 };
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (path === '/api/workspace-layout' && request.method() === 'GET') asked.layout += 1;
    if (path === '/api/devices' || path === '/api/external') asked.places += 1;
  });
  // While the list is held back, the page reads its stores three times more: it asks for no
  // other list, and never again for devices or external hosts, of which it has none.
  await until(() => lists === 1);
  await until(() => asked.layout >= 3, 60000);
  assert.deepEqual([lists, asked.places], [1, 0]);
  release();
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});

test('the tests view lists a test, runs it, shows its progress and its outcome', async () => {
  const qel = join(folder, 'qel');
  mkdirSync(join(qel, 'e2e-tests'), { recursive: true });
  writeFileSync(join(qel, 'e2e-tests', 'smoke.e2e'), '# Smoke check of the start page\nopen http://example.test/\nclick #go\n');
  // The runner's stand-in: a run directory with one step, then, once the test lets it go, the
  // second step and the result.
  const runner = join(folder, 'qel-vesk');
  writeFileSync(runner, `#!/bin/sh
name=$(basename "$2" .e2e)
run="$QEL_HOME/e2e/$name-$(date +%s)"
mkdir -p "$run"
echo '{"step":"open"}' > "$run/steps.jsonl"
n=0
while [ ! -e "$QEL_HOME/release" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done
echo '{"step":"click"}' >> "$run/steps.jsonl"
echo '{"passed":true}' > "$run/result.json"
`);
  chmodSync(runner, 0o755);
  const tests = await start({ env: { QEL_HOME: qel, QEL_VESK_BIN: runner } });
  const page = await group.browser.context.newPage();
  await openWorkspace(page, tests.url);
  await page.click('[data-act="open-tests"]');
  const row = '.tests-view tr[data-test="smoke"]';
  await page.waitForSelector(row);
  assert.match(await page.textContent(row), /Smoke check of the start page/);
  assert.match(await page.textContent(`${row} [data-role="test-last"]`), /never run/);
  await page.click(`${row} [data-act="tests-run"]`);
  await page.waitForSelector('[data-role="test-progress"]:has-text("Running: 1 of 2 steps so far")');
  assert.equal(await page.isDisabled(`${row} [data-act="tests-run"]`), true);
  writeFileSync(join(qel, 'release'), '');
  await page.waitForSelector('[data-role="tests-runs"] [data-role="run-outcome"]:text-is("passed")');
  await page.waitForSelector(`${row} [data-role="test-last"]:has-text("passed")`);
  assert.equal(await page.locator('[data-role="test-progress"]').count(), 0);
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});
