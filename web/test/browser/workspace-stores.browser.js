// Tabs and tiles kept by the service: they come back on a reload and in another browser, two
// browsers lose none of each other's changes, a file that could not be read is named once, and
// the shared view keeps its tabs in step with the tabs store alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startService, startBrowser } from './harness.js';

let service;
let browser;

before(async () => {
  service = await startService();
  browser = await startBrowser(service.root);
});

after(async () => {
  await browser?.context.close();
  await service?.stop();
});

async function openWorkspace(page, url = service.url) {
  await page.goto('about:blank');
  await page.goto(url);
  await page.waitForSelector('#app:not([hidden])');
  await page.waitForSelector('#tabs .tab');
}

// What the page shows, tab by tab: each tab's tree of splits and tiles, a tile by its title.
async function arrangement(page) {
  const count = await page.locator('#tabs .tab').count();
  const tabs = [];
  for (let index = 0; index < count; index++) {
    await page.locator('#tabs .tab').nth(index).click();
    await page.waitForSelector(`#workspace .tab-root[data-tab="${await page.locator('#tabs .tab').nth(index).getAttribute('data-tab')}"]`);
    tabs.push(await page.evaluate(() => {
      const read = (node) => {
        if (node.classList.contains('split')) {
          return { split: node.classList.contains('row') ? 'row' : 'column',
                   children: [...node.children].filter((child) => child.classList.contains('pane'))
                     .map((pane) => read(pane.firstElementChild)) };
        }
        return node.querySelector('.tile-title')?.textContent ?? '';
      };
      return read(document.querySelector('#workspace .tab-root').firstElementChild);
    }));
  }
  return tabs;
}

async function storedTabs() {
  const reply = await service.api('GET', '/api/workspace-tabs');
  assert.equal(reply.status, 200, JSON.stringify(reply));
  return reply.value;
}

async function storedLayout() {
  const reply = await service.api('GET', '/api/workspace-layout');
  assert.equal(reply.status, 200, JSON.stringify(reply));
  return reply.value;
}

async function until(check, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`never: ${what}`);
}

// A new session in the focused tile, which must be empty.
async function newSessionHere(page) {
  const before = await page.locator('#session-list .session').count();
  await page.click('.tile.focused .empty-tile button.primary');
  await page.waitForFunction((n) => document.querySelectorAll('#session-list .session').length > n, before);
  await page.waitForSelector('.tile.focused .xterm-rows');
  return page.getAttribute('.session.current', 'data-session');
}

const title = (session) => `Session ${session.slice(0, 8)}`;
const localTabs = (reply) => reply.tabs.filter((tab) => tab.device === 'local').map((tab) => tab.id);

test('three tabs of split tiles come back on a reload and in another browser, and two browsers keep each other\'s changes', async () => {
  const page = await browser.context.newPage();
  await openWorkspace(page);
  // Tab one: a session, one split right of it and one split down below that; tab two and three:
  // a session each.
  await page.click('#new-session');
  await page.waitForSelector('.tile.focused .xterm-rows');
  const first = await page.getAttribute('.session.current', 'data-session');
  await page.click('.tile.focused [data-act="split-row"]');
  const second = await newSessionHere(page);
  await page.click('.tile.focused [data-act="split-column"]');
  const third = await newSessionHere(page);
  await page.click('#new-tab');
  const fourth = await newSessionHere(page);
  await page.click('#new-tab');
  const fifth = await newSessionHere(page);
  const sessions = [first, second, third, fourth, fifth];
  const shown = [{ split: 'row', children: [title(first), { split: 'column', children: [title(second), title(third)] }] },
                 title(fourth), title(fifth)];
  assert.deepEqual(await arrangement(page), shown);
  // The stores have it: one tab entry a session, one terminal tile a session.
  await until(async () => JSON.stringify(localTabs(await storedTabs())) === JSON.stringify(sessions), 'the tabs stored');
  await until(async () => {
    const document = await storedLayout();
    return document.layouts?.local?.tabs?.length === 3 && document.tiles.length === sessions.length &&
      JSON.stringify(document.layouts.local.tabs.map((tab) => tab.root.split ?? tab.root.session)) ===
      JSON.stringify(['row', fourth, fifth]);
  }, 'the layout stored');
  assert.deepEqual((await storedLayout()).tiles.map((tile) => [tile.type, tile.scope]),
                   sessions.map(() => ['terminal', { kind: 'global' }]));

  // A reload, and another browser opening the workspace's address, show the same.
  await openWorkspace(page);
  assert.deepEqual(await arrangement(page), shown);
  const other = await startBrowser(service.root);
  try {
    const elsewhere = await other.context.newPage();
    await openWorkspace(elsewhere);
    assert.deepEqual(await arrangement(elsewhere), shown);

    // The other browser hears nothing of the layout until it changes it itself; meanwhile the
    // first closes the third tab. The other's split meets the newer layout (409), is made to
    // it, and keeps the first's change; then it closes a tile.
    let stale = 0;
    await elsewhere.route('**/api/workspace-layout', (route) =>
      (route.request().method() === 'GET' ? route.abort() : route.continue()));
    elsewhere.on('response', (response) => {
      if (response.url().endsWith('/api/workspace-layout') && response.status() === 409) stale += 1;
    });
    await page.locator('#tabs .tab').nth(2).locator('button.close').click();
    await until(async () => (await storedLayout()).layouts.local.tabs.length === 2, 'the first browser\'s close stored');
    await elsewhere.locator('#tabs .tab').nth(1).click();
    await elsewhere.click('.tile.focused [data-act="split-column"]');
    await until(async () => (await storedLayout()).layouts.local.tabs[1]?.root.split === 'column', 'the other\'s split stored');
    assert.equal(stale, 1, 'the other browser\'s split met the newer layout once');
    await elsewhere.locator('#tabs .tab').nth(0).click();
    await elsewhere.locator(`.tile:has(.tile-title:text-is("${title(third)}")) [data-act="close"]`).click();
    const both = [{ split: 'row', children: [title(first), title(second)] },
                  { split: 'column', children: [title(fourth), 'Empty tile'] }];
    await until(async () => (await storedLayout()).layouts.local.tabs[0].root.children?.[1]?.tile, 'the other\'s close stored');
    assert.deepEqual(localTabs(await storedTabs()), [first, second, fourth]);
    await until(async () => JSON.stringify(await arrangement(elsewhere)) === JSON.stringify(both), 'the other shows both changes');
    await until(async () => JSON.stringify(await arrangement(page)) === JSON.stringify(both), 'the first shows both changes');
    await openWorkspace(page);
    assert.deepEqual(await arrangement(page), both);
  } finally {
    await other.context.close();
    // The browser logs the looks that the test held back.
    const expected = (problem) => problem.includes('/api/workspace-layout') && problem.includes('net::ERR_FAILED');
    browser.problems.push(...other.problems.filter((problem) => !expected(problem)));
  }
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('files of tabs and tiles that cannot be read are set aside and named once', async () => {
  writeFileSync(join(service.stateDir, 'workspace-tabs.json'), '{"revision": 1, "tabs": [');
  writeFileSync(join(service.stateDir, 'workspace-layout.json'), 'not a layout');
  const page = await browser.context.newPage();
  await openWorkspace(page);
  const tabsName = (await storedTabs()).quarantined[0];
  const layoutName = (await storedLayout()).recovered.preserved_as;
  assert.match(tabsName, /^workspace-tabs\.corrupt-\d+\.json$/);
  assert.match(layoutName, /^workspace-layout\.json\.unreadable-\d+-\d+$/);
  await page.waitForSelector('.store-notice');
  const notices = await page.locator('.store-notice span').allTextContents();
  assert.equal(notices.length, 2, notices.join('\n'));
  assert.ok(notices.some((text) => text.includes(tabsName)) && notices.some((text) => text.includes(layoutName)), notices.join('\n'));
  await page.click('.store-notice button');
  assert.equal(await page.locator('.store-notice').count(), 1);
  // Named once: not again on a reload, nor in another page of the workspace.
  await until(async () => (await storedLayout()).layouts?.local?.noticed?.length === 2, 'the names shown kept');
  await openWorkspace(page);
  const again = await browser.context.newPage();
  await openWorkspace(again);
  await page.waitForTimeout(500);
  assert.equal(await page.locator('.store-notice').count(), 0);
  assert.equal(await again.locator('.store-notice').count(), 0);
  assert.ok(await page.locator('#store-notices').isHidden());
  await page.close();
  await again.close();
  assert.deepEqual(browser.problems, []);
});

test('the shared view follows the tabs store, keeps its tiles for its reloads, and never asks for the layout again', async () => {
  const owner = await browser.context.newPage();
  await openWorkspace(owner);
  for (const tab of await owner.locator('#tabs .tab').all()) await owner.locator('#tabs .tab button.close').first().click();
  await owner.click('#new-session');
  await owner.waitForSelector('.tile.focused .xterm-rows');
  const mine = await owner.getAttribute('.session.current', 'data-session');
  await owner.click('#new-tab');
  const yours = await newSessionHere(owner);
  await until(async () => JSON.stringify(localTabs(await storedTabs())) === JSON.stringify([mine, yours]), 'the tabs stored');

  const shared = await startService({ shared: service.stateDir, args: ['--attach-only'] });
  try {
    const page = await browser.context.newPage();
    const layoutAsked = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/api/workspace-layout')) layoutAsked.push(request.method());
    });
    await openWorkspace(page, shared.url);
    await page.waitForSelector('#status-text:text-is("Tiles are kept in this window only: Owner workspace required")');
    assert.deepEqual(await arrangement(page), [title(mine), title(yours)]);
    // A tile split off here is kept across a reload of this page; the tabs store follows the
    // tabs it closes and the sessions it shows.
    await page.locator('#tabs .tab').nth(0).click();
    await page.click('.tile.focused [data-act="split-row"]');
    await page.locator('#tabs .tab').nth(1).locator('button.close').click();
    await until(async () => JSON.stringify(localTabs(await storedTabs())) === JSON.stringify([mine]), 'the shared view\'s close stored');
    const split = [{ split: 'row', children: [title(mine), 'Empty tile'] }];
    assert.deepEqual(await arrangement(page), split);
    await openWorkspace(page, shared.url);
    assert.deepEqual(await arrangement(page), split);
    await page.click(`.tile .empty-tile button:text-is("${title(yours)}")`);
    await until(async () => JSON.stringify(localTabs(await storedTabs())) === JSON.stringify([mine, yours]), 'the shared view\'s open stored');
    const both = [{ split: 'row', children: [title(mine), title(yours)] }];
    await openWorkspace(page, shared.url);
    assert.deepEqual(await arrangement(page), both);
    await page.locator(`.tile:has(.tile-title:text-is("${title(mine)}")) [data-act="close"]`).click();
    await until(async () => JSON.stringify(localTabs(await storedTabs())) === JSON.stringify([yours]), 'the shared view\'s close stored');
    // A tab that the owner opens appears in the shared view. Each page is brought to the front
    // before it is clicked in: a page behind another draws no frames, and a click waits for two.
    await owner.bringToFront();
    await owner.click('#new-tab');
    const third = await newSessionHere(owner);
    await page.bringToFront();
    await until(async () => JSON.stringify(await arrangement(page)) ===
                JSON.stringify([title(yours), title(third)]), 'the owner\'s new tab in the shared view');
    assert.deepEqual(layoutAsked, ['GET', 'GET', 'GET']); // once each load, and never a change
    await page.close();
  } finally {
    await shared.stop();
  }
  await owner.close();
  // The browser logs the layout store's refusal of each load of the shared view.
  const refusal = (problem) => problem.includes('/api/workspace-layout') && problem.includes('status of 403');
  assert.equal(browser.problems.filter(refusal).length, 3);
  assert.deepEqual(browser.problems.filter((problem) => !refusal(problem)), []);
});
