// Terminal tiles against the real service and keepers: what a tile answers for a session's
// history, the size of every tile shown, who views and types from two browsers, and where files
// dropped on the page go.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startService, startBrowser, waitForLine, lastGeometry } from '../browser/harness.js';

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

// A fresh load of the printed address. `fresh`: no session is shown at the start (the service
// forgets the one shown last, and the tabs and tiles that earlier tests left).
async function openWorkspace(page, fresh = false) {
  if (fresh) {
    assert.equal((await service.api('POST', '/api/ui-state', {})).status, 200);
    for (const name of ['workspace-tabs.json', 'workspace-layout.json']) rmSync(join(service.stateDir, name), { force: true });
  }
  await page.goto('about:blank');
  await page.goto(service.url);
  await page.waitForSelector('#app:not([hidden])');
}

// Shows the session in the workspace from its entry in the session list.
async function openSession(page, session) {
  await page.waitForSelector(`.session[data-session="${session}"]`, { timeout: 60000 });
  await page.click(`.session[data-session="${session}"]`);
  await page.waitForSelector('.tile.focused .xterm-rows');
}

async function until(check, what, timeout = 60000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${what} did not happen`);
}

// The service answers the page's `method` requests to `path` late, as a busy service does, until
// `release()`: all of them, or only the first.
async function answerLate(page, path, method, { onlyFirst = false } = {}) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let seen = 0;
  await page.route(`**${path}`, async (route) => {
    if (route.request().method() === method && (!onlyFirst || (seen += 1) === 1)) await held;
    await route.continue();
  });
  return release;
}

async function newShell() {
  const created = await service.api('POST', '/api/sessions');
  assert.equal(created.status, 200, JSON.stringify(created));
  return created.value.session;
}

test('questions in a session\'s history are never answered into it; one asked while the tile shows it is', async () => {
  const input = join(service.root, 'input');
  writeFileSync(input, '');
  // The program asks a terminal for its attributes, colours, a mode, its status and the
  // cursor's place, says it is ready, and then takes one key; after it, it asks for the
  // cursor's place once more and keeps all else it reads.
  const script = [
    'stty raw -echo',
    "printf '\\033[c\\033[>c\\033]10;?\\033\\\\\\033]11;?\\007\\033[?2$p\\033[5n\\033[6n\\033P$qm\\033\\\\'",
    "printf 'ready\\r\\n'",
    'dd bs=1 count=1 of=/dev/null 2>/dev/null',
    "printf '\\033[6n'",
    `exec cat > '${input}'`,
  ].join('; ');
  const session = execFileSync(process.env.QEL_TERMINAL, ['--state-dir', service.stateDir, 'new', '--', '/bin/sh', '-c', script],
                               { encoding: 'utf8' }).trim();
  assert.match(session, /^[0-9a-f]{32}$/);
  const read = () => readFileSync(input, 'latin1');
  const cursorReport = /^\x1b\[\d+;\d+R/;
  const ready = (page) => waitForLine(page, (line) => line.trim() === 'ready');

  // Opened: the first key is the one the program waits for; the question it asks then, live,
  // is answered, and nothing else came before the next key.
  const page = await browser.context.newPage();
  await openWorkspace(page);
  await openSession(page, session);
  await ready(page);
  await page.click('.tile.focused .xterm');
  await page.keyboard.press('k');
  await until(() => cursorReport.test(read()), 'the answer to the live question');
  await page.keyboard.press('z');
  await until(() => read().endsWith('z'), 'the key z');
  const answered = read().match(cursorReport)[0];
  assert.equal(read(), `${answered}z`);

  // Reloaded: the history, the live question included, is written again, unanswered.
  await openWorkspace(page);
  await ready(page);
  await page.click('.tile.focused .xterm');
  await page.keyboard.press('y');
  await until(() => read().endsWith('y'), 'the key y');
  assert.equal(read(), `${answered}zy`);
  await page.close();

  // Another browser, with the lease free: the same.
  const taken = await service.api('POST', `/api/sessions/${session}`, { type: 'acquire_as', view: 'test-view-1', takeover: true });
  assert.equal(taken.value.type, 'lease', JSON.stringify(taken));
  await service.api('POST', `/api/sessions/${session}`, { type: 'release', generation: taken.value.generation });
  const other = await startBrowser(service.root);
  try {
    const second = await other.context.newPage();
    await openWorkspace(second);
    await openSession(second, session);
    await ready(second);
    await second.click('.tile.focused .xterm');
    await second.keyboard.press('x');
    await until(() => read().endsWith('x'), 'the key x');
    assert.equal(read(), `${answered}zyx`);
    assert.deepEqual(other.problems, []);
  } finally {
    await other.context.close();
  }
  assert.deepEqual(browser.problems, []);
});

test('every tile shown takes its new size when the window is resized, the focused one or not', async () => {
  const sessions = [await newShell(), await newShell(), await newShell()];
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await openWorkspace(page, true);
  for (const session of sessions) await openSession(page, session);
  await page.waitForFunction(() => document.querySelectorAll('#workspace .tile .xterm-rows').length === 3);
  const sizes = () => Promise.all(sessions.map((session) => lastGeometry(service, session)));
  // Each has the size of its tile first (a new session starts at another).
  const first = await until(async () => {
    const now = await sizes();
    return now.every((size) => size.cols < 80) && now;
  }, 'every session taking its tile\'s width');
  await page.setViewportSize({ width: 900, height: 560 });
  await until(async () => {
    const now = await sizes();
    return now.every((size, index) => size.cols < first[index].cols && size.rows < first[index].rows);
  }, `every session taking its smaller tile's size (from ${JSON.stringify(first)})`);
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('two browsers are two viewers, each told who types; a reload keeps its view id', async () => {
  const session = await newShell();
  const viewOf = async (page) => (await page.getAttribute('#view-line', 'title')).split(' ').pop();
  const meta = (page) => page.textContent('.tile.focused .tile-meta');
  const first = await browser.context.newPage();
  await openWorkspace(first, true);
  const other = await startBrowser(service.root);
  try {
    const second = await other.context.newPage();
    await openWorkspace(second);
    const [one, two] = [await viewOf(first), await viewOf(second)];
    assert.notEqual(one, two);
    await openWorkspace(first);
    assert.equal(await viewOf(first), one);

    await openSession(first, session);
    await openSession(second, session);
    await waitForLine(first, (line) => /[#$]\s*$/.test(`${line.trimEnd()} `) && line.trim().length > 0);
    await first.click('.tile.focused .xterm');
    await first.keyboard.type('echo one\n');
    await waitForLine(first, (line) => line.trim() === 'one');
    // Each header names who types ("size follows another view" may follow, for one of them).
    const says = (page, text) => page.waitForFunction((wanted) => document.querySelector('.tile.focused .tile-meta')
      .textContent.startsWith(wanted), text, { timeout: 60000 });
    await says(first, '2 viewing · typing: you');
    await says(second, '2 viewing · typing: Web workspace');
    // The second browser's keys are refused, and the first keeps typing.
    await second.click('.tile.focused .xterm');
    await second.keyboard.press('q');
    await second.waitForSelector('.tile.focused .notice:has-text("Typing stopped: session already controlled; explicit takeover required")');
    await first.click('.tile.focused .xterm');
    await first.keyboard.type('echo two\n');
    await waitForLine(first, (line) => line.trim() === 'two');
    assert.ok((await meta(first)).startsWith('2 viewing · typing: you'));
    assert.ok((await meta(second)).startsWith('2 viewing · typing: Web workspace'));
    // The refusal is said once, counting every key not sent, and goes as the person takes control.
    await second.click('.tile.focused .xterm');
    await second.keyboard.type('wxyz');
    await second.waitForSelector('.tile.focused .notice:has-text("· Not sent (5 keys)")');
    assert.equal(await second.locator('.tile.focused .notice').count(), 1);
    await second.click('.tile.focused [data-act="take-control"]');
    await says(second, '2 viewing · typing: you');
    await second.waitForFunction(() => document.querySelectorAll('.tile.focused .notice').length === 0);
    assert.deepEqual(other.problems, []);
  } finally {
    await other.context.close();
  }
  await first.close();
  assert.deepEqual(browser.problems, []);
});

test('a session made before the page has read its tabs and tiles keeps its tile and every key typed into it', async () => {
  const page = await browser.context.newPage();
  const release = await answerLate(page, '/api/workspace-layout', 'GET');
  assert.equal((await service.api('POST', '/api/ui-state', {})).status, 200);
  for (const name of ['workspace-tabs.json', 'workspace-layout.json']) rmSync(join(service.stateDir, name), { force: true });
  await page.goto(service.url);
  await page.waitForSelector('#app:not([hidden])');
  const count = async () => (await service.api('GET', '/api/sessions')).value.sessions.length;
  const before = await count();
  await page.click('#new-session');
  await until(async () => (await count()) > before, 'the new session');
  await page.keyboard.type('echo ear');
  release();
  await page.waitForSelector('.tile.focused .xterm-rows');
  await page.keyboard.type('ly_$((6*7))\n');
  await waitForLine(page, (line) => line.trim() === 'early_42');
  assert.equal(await page.locator('#workspace .tile').count(), 1);
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('keys typed while a session is made wait for its tile, though the page reads its tabs and tiles meanwhile', async () => {
  const page = await browser.context.newPage();
  const releaseStores = await answerLate(page, '/api/workspace-layout', 'GET');
  const releaseSession = await answerLate(page, '/api/sessions', 'POST');
  assert.equal((await service.api('POST', '/api/ui-state', {})).status, 200);
  for (const name of ['workspace-tabs.json', 'workspace-layout.json']) rmSync(join(service.stateDir, name), { force: true });
  await page.goto(service.url);
  await page.waitForSelector('#app:not([hidden])');
  await page.click('#new-session');
  await page.keyboard.type('echo ear');
  // The page reads its tabs and tiles and finishes its start while the session is still made.
  releaseStores();
  await page.waitForSelector('#sidebar-sections .side-section', { state: 'attached' });
  releaseSession();
  await page.waitForSelector('.tile.focused .xterm-rows');
  await page.keyboard.type('ly_$((6*7))\n');
  await waitForLine(page, (line) => line.trim() === 'early_42');
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('a tab opened before the page has read its tabs and tiles is kept beside the stored ones', async () => {
  const shell = await newShell();
  const first = await browser.context.newPage();
  await openWorkspace(first, true);
  await openSession(first, shell);
  const geometry = async () => (await service.api('GET', '/api/workspace-layout')).value.layouts?.local;
  await until(async () => JSON.stringify((await geometry())?.tabs || []).includes(shell), 'the session\'s tile stored');
  await first.close();
  const page = await browser.context.newPage();
  const release = await answerLate(page, '/api/workspace-layout', 'GET');
  await page.goto(service.url);
  await page.waitForSelector('#app:not([hidden])');
  await page.click('#new-tab'); // as the menu's New Tab does at once as the window opens
  release();
  const tabs = async () => page.$$eval('#tabs .tab', (nodes) => nodes.map((node) => ({
    label: node.querySelector('span').textContent, active: node.classList.contains('active') })));
  // Before the stores answer the page shows its first tab and the new one, both empty; then
  // the stored tab, named by its session, and the new one, which keeps the focus.
  const named = (tab) => !/^Tab \d+$/.test(tab.label);
  const shown = await until(async () => {
    const now = await tabs();
    return now.length === 2 && now.some(named) ? now : null;
  }, 'the stored tab and the new one');
  assert.deepEqual(shown.map((tab) => [named(tab), tab.active]), [[true, false], [false, true]]);
  // Stored: a reload shows both again.
  await until(async () => ((await geometry())?.tabs || []).length === 2, 'the new tab stored');
  await page.unroute('**/api/workspace-layout');
  await openWorkspace(page);
  await until(async () => {
    const now = await tabs();
    return now.length === 2 && now.filter(named).length === 1;
  }, 'both tabs after a reload');
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('the interface state kept is the newest, whatever order the service answers the saves in', async () => {
  const [first, second] = [await newShell(), await newShell()];
  const page = await browser.context.newPage();
  await openWorkspace(page, true);
  // The first save the page sends after this is answered late.
  const release = await answerLate(page, '/api/ui-state', 'POST', { onlyFirst: true });
  await openSession(page, first);
  await openSession(page, second);
  await page.waitForSelector(`.session.current[data-session="${second}"]`);
  release();
  const kept = async () => (await service.api('GET', '/api/ui-state')).value.last_session;
  await until(async () => (await kept()) === second, 'the last session kept');
  await page.unroute('**/api/ui-state');
  await openWorkspace(page);
  await page.waitForSelector('.tile.focused .xterm-rows');
  assert.equal(await kept(), second);
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('files dropped on the window go to the session of the tile under the point, focused or not', async () => {
  const [left, right] = [await newShell(), await newShell()];
  const page = await browser.context.newPage();
  await openWorkspace(page, true);
  await openSession(page, left);
  await openSession(page, right);
  await openSession(page, left); // the left tile has the focus
  const centres = await page.$$eval('#workspace .tile', (tiles) => tiles.map((tile) => {
    const rect = tile.querySelector('.tile-body').getBoundingClientRect();
    return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2, focused: tile.classList.contains('focused') };
  }));
  assert.equal(centres.length, 2);
  assert.deepEqual(centres.map((centre) => centre.focused), [true, false]);
  const target = { x: centres[1].x, y: centres[1].y };
  const file = join(service.home, 'report.txt');
  writeFileSync(file, 'for the right tile\n');
  const inbox = (session) => {
    const folder = join(service.stateDir, 'dropbox', session);
    return existsSync(folder) ? readdirSync(folder) : [];
  };
  assert.equal(await page.evaluate(({ x, y }) => window.qelDropTakes(x, y), target), true);
  assert.equal(await page.evaluate(() => window.qelDropTakes(20, 20)), false); // the sidebar
  await page.evaluate(({ path, point }) => window.qelDropFiles([path], point), { path: file, point: target });
  await page.waitForSelector('#workspace .tile:not(.focused) .notice:has-text("Sent report.txt to")');
  assert.deepEqual(inbox(right).map((name) => name.replace(/^\d+-/, '')), ['report.txt']);
  assert.deepEqual(inbox(left), []);
  // Dropped where no session is: said so, sent nowhere.
  await page.evaluate((path) => window.qelDropFiles([path], { x: 20, y: 20 }), file);
  await page.waitForSelector('#status-text:text-is("Open a session to drop files into it")');
  assert.equal(inbox(right).length + inbox(left).length, 1);
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('at 900×600 with the activity panel open, no view opened from the sidebar takes a terminal under 40 columns by 8 rows', async () => {
  const agent = await newShell();
  const other = await newShell();
  const transcript = join(service.root, 'transcript.jsonl');
  writeFileSync(transcript, `${JSON.stringify({ timestamp: '2026-12-17T20:00:00.000Z', uuid: 'u0',
                                                message: { role: 'user', content: 'Build it' } })}\n`);
  const agents = join(service.stateDir, 'agents.json');
  writeFileSync(agents, JSON.stringify({ schema: 'qel.agents.v1',
                                         sessions: { [agent]: { kind: 'claude-jsonl', path: transcript, mind: 'builder' } } }),
                { mode: 0o600 });
  // The views ask for services that this one lacks: their refusals are no fault of the tiles.
  const own = await startBrowser(service.root);
  try {
    const page = await own.context.newPage();
    await page.setViewportSize({ width: 900, height: 600 });
    await openWorkspace(page, true);
    await openSession(page, agent);
    const panel = page.locator('#activity-panel');
    await page.click('.tile.focused [data-act="activity"]');
    await panel.waitFor({ state: 'visible' });
    await openSession(page, other);
    // What the session's own terminal says of its size, once the keeper has taken the last size asked.
    let asked = 0;
    const sttySize = async (session) => {
      await page.click(`.session[data-session="${session}"]`);
      if (session === agent) await panel.waitFor({ state: 'visible' });
      return until(async () => {
        asked += 1;
        await page.keyboard.type(`clear; echo size$((${asked})) $(stty size)\n`);
        const pattern = new RegExp(`^size${asked} (\\d+) (\\d+)$`);
        const lines = await waitForLine(page, (line) => pattern.test(line.trim()));
        const [, rows, cols] = lines.map((line) => line.trim().match(pattern)).find(Boolean).map(Number);
        const kept = await lastGeometry(service, session);
        return kept.rows === rows && kept.cols === cols && { rows, cols };
      }, 'the terminal\'s size as the keeper keeps it');
    };
    const roomy = async (when) => {
      for (const session of [other, agent]) {
        const size = await sttySize(session);
        assert.ok(size.cols >= 40 && size.rows >= 8, `${when}: ${session === agent ? 'the agent\'s' : 'the other'} terminal is ${size.cols}×${size.rows}`);
      }
    };
    await roomy('with the panel open');
    for (const heading of await page.locator('#sidebar-sections .side-heading[aria-expanded="false"]:visible').all()) {
      await heading.click();
    }
    const acts = await page.$$eval('#sidebar-sections [data-act^="open-"]', (buttons) => buttons
      .filter((button) => button.offsetParent !== null).map((button) => button.dataset.act));
    assert.ok(acts.length >= 3, `views to open: ${acts}`);
    for (const act of acts) {
      await page.click(`#sidebar-sections [data-act="${act}"]`);
      await page.waitForSelector('.tile.focused .view-host');
      await roomy(`after ${act}`);
    }
    // Every tile's head keeps its close button; the narrowest is the one beside the panel.
    for (const head of await page.locator('#workspace .tile-head').all()) {
      const [box, close] = [await head.boundingBox(), await head.locator('[data-act="close"]').boundingBox()];
      assert.ok(close && close.x + close.width <= box.x + box.width + 0.5, 'the close button is inside the tile\'s head');
    }
    // Esc in the panel closes it, and the keyboard goes back to the agent's terminal.
    await page.click(`.session[data-session="${agent}"]`);
    await panel.waitFor({ state: 'visible' });
    await panel.locator('[data-tab="activity"]').focus();
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'hidden' });
    // The terminal takes the keyboard once it has read its screen, which a busy machine delays.
    await page.waitForFunction(() => document.activeElement?.closest('.tile.focused .xterm'), null, { timeout: 90000 });
    assert.deepEqual(own.problems.filter((line) => !line.includes('Failed to load resource')), []);
    // Every tile stored, so that no save of this page comes after the next test has begun.
    const tabs = await page.locator('#tabs [role="tab"]').count();
    await until(async () => (await service.api('GET', '/api/workspace-layout')).value.layouts?.local?.tabs?.length === tabs,
                'the tabs stored');
  } finally {
    await own.context.close();
    rmSync(agents, { force: true });
  }
});

test('by keyboard alone: out of a terminal, a session opened from the list, tabs switched', async () => {
  const [first, second] = [await newShell(), await newShell()];
  const page = await browser.context.newPage();
  await openWorkspace(page, true);
  const leave = () => page.keyboard.press('Control+Shift+E');
  const focused = () => page.evaluate(() => {
    const at = document.activeElement;
    return { role: at?.getAttribute('role'), session: at?.dataset?.session, id: at?.id,
             terminal: Boolean(at?.closest('.tile.focused .xterm')), selected: at?.getAttribute('aria-selected') };
  });
  const tabToward = async (wanted, key = 'Tab') => until(async () => {
    if (wanted(await focused())) return true;
    await page.keyboard.press(key);
    return false;
  }, 'the focus reaching its target');
  // The list's order is the service's: a session may stand above or below where the focus is.
  const tabToSession = async (session) => until(async () => {
    if ((await focused()).session === session) return true;
    const below = await page.evaluate((id) => {
      const target = document.querySelector(`.session[data-session="${id}"]`);
      return Boolean(target && (document.activeElement.compareDocumentPosition(target) & Node.DOCUMENT_POSITION_FOLLOWING));
    }, session);
    await page.keyboard.press(below ? 'Tab' : 'Shift+Tab');
    return false;
  }, 'the focus reaching the session');
  const typeAndSee = async (text) => {
    // The terminal takes the keyboard once it has read its screen, which a busy machine delays.
    await page.waitForFunction(() => document.activeElement?.closest('.tile.focused .xterm'), null, { timeout: 90000 });
    await page.keyboard.type(`echo ${text}$((1))\n`);
    await waitForLine(page, (line) => line.trim() === `${text}1`);
  };

  // From nowhere the key goes to the tab bar, then to the sidebar; Enter opens a session.
  await leave();
  assert.deepEqual(await focused(), { role: 'tab', session: undefined, id: '', terminal: false, selected: 'true' });
  await leave();
  assert.equal((await focused()).role, null);
  await tabToSession(first);
  await page.keyboard.press('Enter');
  await typeAndSee('one');
  // Out of the terminal, to the list, and the second session opened beside.
  await leave();
  assert.equal((await focused()).role, 'tab');
  await leave();
  await tabToSession(second);
  await page.keyboard.press('Enter');
  await typeAndSee('two');
  assert.equal(await page.locator('#workspace .tile').count(), 2);
  // A new tab from the tab bar, then back to the first by the arrow keys; Enter gives its terminal the keys.
  await leave();
  await tabToward((at) => at.id === 'new-tab');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#tabs [role="tab"]:nth-child(2)[aria-selected="true"]');
  await tabToward((at) => at.role === 'tab', 'Shift+Tab');
  await page.keyboard.press('ArrowLeft');
  await page.waitForSelector('#tabs [role="tab"]:nth-child(1)[aria-selected="true"]');
  assert.deepEqual(await focused(), { role: 'tab', session: undefined, id: '', terminal: false, selected: 'true' });
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('#tabs [role="tab"]:nth-child(2)[aria-selected="true"]');
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  await typeAndSee('three');
  // The key leaves the terminal's program nothing: the line typed after it is whole.
  await leave();
  await leave();
  await leave();
  await typeAndSee('four');
  await page.close();
  assert.deepEqual(browser.problems, []);
});
