// The workspace against the real service: sessions, typing, resizing, naming, pop-out tiles,
// and the entry points that the desktop application calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { startService, startBrowser, waitForLine, percentile, lastGeometry } from './harness.js';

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

const STEPS = ['key event', 'input sent', 'input answered', 'doorbell event', 'read_frames answered',
               'written to the terminal', 'painted'];

// One row per step of a keystroke's way to the screen: milliseconds since its key event, over
// the keystrokes whose trace runs from a key event to a paint (the first time each step shows).
function stepTable(trace) {
  const times = new Map(STEPS.map((step) => [step, []]));
  let start = null;
  let seen = new Set();
  for (const entry of trace) {
    if (entry.step === 'key event') {
      start = entry.at;
      seen = new Set();
    }
    if (start === null || entry.step === 'reset' || seen.has(entry.step)) {
      if (entry.step === 'reset') start = null;
      continue;
    }
    seen.add(entry.step);
    times.get(entry.step)?.push(entry.at - start);
    if (entry.step === 'painted') start = null;
  }
  const lines = ['| step                     | p50 ms | p99 ms | count |',
                 '|--------------------------|--------|--------|-------|'];
  for (const step of STEPS) {
    const values = times.get(step);
    const cell = (fraction) => (values.length ? percentile(values, fraction).toFixed(1) : '-');
    lines.push(`| ${step.padEnd(24)} | ${cell(0.5).padStart(6)} | ${cell(0.99).padStart(6)} | ${String(values.length).padStart(5)} |`);
  }
  return lines.join('\n');
}

// The service keeps the workspace's tabs and tiles: a test that starts from the session last
// shown (as a fresh workspace does) first lets it forget them.
function forgetTabsAndTiles() {
  for (const name of ['workspace-tabs.json', 'workspace-layout.json']) rmSync(join(service.stateDir, name), { force: true });
}

// A fresh load of the printed address (a bare change of fragment would not reload the page).
async function openWorkspace(page) {
  await page.goto('about:blank');
  await page.goto(service.url);
  await page.waitForSelector('#app:not([hidden])');
  await page.waitForSelector('#session-list');
}

// Keystroke to screen in the focused tile: from the key event to the echoed character in the
// terminal's rows, with the moments in between that the client marks (window.qelTrace). Each
// key follows the previous echo after `pauseMs` and up to half as much again at random (0: at
// once, which puts every key right after a frame the browser has just drawn).
async function keystrokeLatency(page, label, pauseMs) {
  await page.click('.tile.focused .xterm');
  await page.keyboard.press('Control+U');
  await page.evaluate(() => {
    window.qelTrace = [];
    if (window.qelLatency) {
      window.qelLatency.samples = [];
      return;
    }
    const rows = document.querySelector('.tile.focused .xterm-rows');
    const latency = { samples: [], started: null, before: '', waiting: null };
    window.qelLatency = latency;
    document.addEventListener('keydown', (event) => {
      if (!/^[a-z]$/.test(event.key) || event.ctrlKey) return;
      latency.started = performance.now();
      latency.before = rows.textContent;
      window.qelTrace.push({ step: 'key event', at: latency.started });
    }, true);
    new MutationObserver(() => {
      if (latency.started !== null && rows.textContent !== latency.before) {
        const now = performance.now();
        latency.samples.push(now - latency.started);
        latency.started = null;
        window.qelTrace.push({ step: 'painted', at: now });
        latency.waiting?.();
      }
    }).observe(rows, { subtree: true, childList: true, characterData: true });
  });
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  for (let i = 0; i < 200; i++) {
    if (i > 0 && i % 50 === 0) {
      await page.keyboard.press('Control+U');
      // The typed run is gone from the screen before the next keystroke is measured.
      await page.waitForFunction(() => ![...document.querySelectorAll('.tile.focused .xterm-rows > div')]
        .some((row) => /[a-z]{50}/.test(row.textContent)), null, { polling: 50, timeout: 60000 });
      await page.evaluate(() => { window.qelLatency.started = null; window.qelTrace.push({ step: 'reset' }); });
    }
    const count = await page.evaluate(() => window.qelLatency.samples.length);
    await page.keyboard.press(letters[i % 26]);
    // Waits without polling: a poll on every animation frame would keep the page drawing frames,
    // which no person typing does.
    await page.evaluate((n) => new Promise((resolve) => {
      const latency = window.qelLatency;
      latency.waiting = () => latency.samples.length > n && resolve();
      latency.waiting();
    }), count);
    if (pauseMs) await page.waitForTimeout(pauseMs * (1 + Math.random() / 2));
  }
  const samples = await page.evaluate(() => window.qelLatency.samples);
  const trace = await page.evaluate(() => window.qelTrace);
  console.log(stepTable(trace));
  const p50 = percentile(samples, 0.5).toFixed(1);
  const p99 = percentile(samples, 0.99).toFixed(1);
  console.log(`${label}: keystroke-to-screen latency over ${samples.length} keystrokes: p50 ${p50} ms, p99 ${p99} ms (goal: p99 <= 20 ms)`);
}

test('a person works in the workspace: create, type, resize, rename, pop out and back', async () => {
  const page = await browser.context.newPage();
  await openWorkspace(page);
  assert.equal(new URL(page.url()).hash, '', 'the capability leaves the address bar');

  await page.click('#new-session');
  await page.waitForSelector('.tile.focused .xterm-rows');
  const session = await page.getAttribute('.session.current', 'data-session');
  assert.match(session, /^[0-9a-f]{32}$/);
  await waitForLine(page, (line) => /[#$]\s*$/.test(line.trimEnd() + ' ') && line.trim().length > 0);

  // Typing goes to the session and its output comes back.
  const word = `qel${randomBytes(6).toString('hex')}`;
  await page.click('.tile.focused .xterm');
  await page.keyboard.type(`echo ${word}`);
  await page.keyboard.press('Enter');
  await waitForLine(page, (line) => line.trim() === word);

  // The focused tile sizes its session.
  const wide = await lastGeometry(service, session);
  await page.setViewportSize({ width: 900, height: 620 });
  let narrow = wide;
  for (const deadline = Date.now() + 60000; narrow.cols === wide.cols && Date.now() < deadline;) {
    await page.waitForTimeout(100);
    narrow = await lastGeometry(service, session);
  }
  assert.ok(narrow.cols < wide.cols, `session went from ${wide.cols} to ${narrow.cols} columns`);
  // The tile takes the session's new geometry from the next frame it reads, after the session
  // has it.
  await page.waitForFunction((rows) => document.querySelector('.tile.focused .xterm-rows').children.length === rows,
                             narrow.rows, { polling: 50, timeout: 60000 });
  await page.setViewportSize({ width: 1280, height: 800 });

  // A name survives a reload of the workspace.
  const name = `build ${word.slice(3, 9)}`;
  await page.hover(`.session[data-session="${session}"]`);
  await page.click(`.session[data-session="${session}"] [data-act="rename"]`);
  await page.fill(`.session[data-session="${session}"] input`, name);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`.session[data-session="${session}"] .name:text-is("${name}")`);
  await openWorkspace(page);
  await page.waitForSelector(`.session[data-session="${session}"] .name:text-is("${name}")`);
  await page.waitForSelector(`.tile .tile-title:text-is("${name}")`);
  await waitForLine(page, (line) => line.trim() === word, '.tile');

  // Pop the tile out: the new window gets its session from the workspace, not from its address.
  const [popup] = await Promise.all([
    browser.context.waitForEvent('page'),
    page.click('.tile.focused [data-act="popout"]'),
  ]);
  await popup.waitForSelector('#popout .xterm-rows');
  assert.equal(new URL(popup.url()).pathname, '/tiles-popout.html');
  assert.equal(new URL(popup.url()).hash + new URL(popup.url()).search, '');
  assert.match(await popup.evaluate(() => window.name), new RegExp(`^qel-tile-${session}-`));
  await waitForLine(popup, (line) => line.trim() === word, '#popout');
  assert.equal(await page.locator(`.tile .tile-title:text-is("${name}")`).count(), 0);
  const word2 = `${word}b`;
  await popup.click('#popout .xterm');
  await popup.keyboard.type(`echo ${word2}\n`);
  await waitForLine(popup, (line) => line.trim() === word2, '#popout');

  await Promise.all([popup.waitForEvent('close'), popup.click('#dock')]);
  await page.waitForSelector(`.tile .tile-title:text-is("${name}")`);
  await waitForLine(page, (line) => line.trim() === word2, '.tile');

  // A second session beside the first, for the picture.
  await page.click('#new-session');
  await page.waitForFunction(() => document.querySelectorAll('.tile .xterm-rows').length === 2);
  await page.keyboard.type('ls -la /\n');
  await waitForLine(page, (line) => / usr\s*$/.test(line));
  mkdirSync(process.env.QEL_ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(process.env.QEL_ARTIFACTS, 'workspace.png') });

  // The hidden text field's caret does not blink: each blink was a frame that held the echo.
  const caret = await page.evaluate(() => getComputedStyle(document.querySelector('.tile.focused .xterm-helper-textarea')).caretAnimation);
  assert.equal(caret, 'manual');
  await keystrokeLatency(page, 'Chromium as shipped, keys back to back', 0);
  await keystrokeLatency(page, 'Chromium as shipped, a key every 80-120 ms', 80);
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('an interrupt and a paste typed before the terminal is ready go in their place; keys typed into a split-off tile are not sent', async () => {
  forgetTabsAndTiles();
  const created = await service.api('POST', '/api/sessions');
  assert.equal(created.status, 200, JSON.stringify(created));
  assert.equal((await service.api('POST', '/api/ui-state', { last_session: created.value.session })).status, 200);
  const page = await browser.context.newPage();
  const first = `first${randomBytes(4).toString('hex')}`;
  const second = `second${randomBytes(4).toString('hex')}`;
  // Typed while the workspace cannot start: a line, an interrupt, and a line with a paste in
  // its middle. Each line prints its word with a number only the shell works out.
  const letGo = await holdRequests(page, '/api/sessions', 'GET');
  await page.goto(service.url);
  await page.keyboard.type(`echo ${first}_$((6*7))`);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+C');
  await page.keyboard.type(`echo ${second}`);
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', '_$((6*7))');
    document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true }));
  });
  await page.keyboard.type('_end');
  await page.keyboard.press('Enter');
  letGo();
  const lines = await waitForLine(page, (line) => line.trim() === `${second}_42_end`);
  const shown = lines.join('\n');
  assert.equal(lines.filter((line) => line.trim() === `${first}_42`).length, 1, shown);
  assert.equal(lines.filter((line) => line.includes(`echo ${second}_$((6*7))_end`)).length, 1, shown);
  assert.equal(shown.includes('not found'), false, shown);

  // A tile split off has no session: what is typed into it goes nowhere, and the page says so.
  await page.click('.tile.focused [data-act=split-row]');
  await page.waitForFunction(() => document.querySelector('.tile.focused .empty-tile') !== null);
  const lost = `lost${randomBytes(4).toString('hex')}`;
  await page.keyboard.type(`echo ${lost}`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#status-text:text-is("Not sent (${lost.length + 6} keys typed before the terminal was ready): no session is open to type into")`);
  await page.waitForTimeout(500); // anything sent would show by now
  const all = await page.$$eval('.tile .xterm-rows', (rows) => rows.map((row) => row.textContent).join('\n'));
  assert.equal(all.includes(lost), false, all);
  // Once the tile has a session, that no longer holds: the text goes.
  await page.click('.tile.focused .empty-tile button.primary');
  await page.waitForFunction(() => document.querySelector('.tile.focused .xterm-rows') !== null);
  await page.waitForFunction(() => !document.getElementById('status-text').textContent.includes('no session is open'));
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('the entry points that the application calls, with a stand-in message handler', async () => {
  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    window.qelPosted = [];
    window.webkit = { messageHandlers: { qelWorkspace: { postMessage: (message) => {
      window.qelPosted.push(JSON.parse(JSON.stringify(message)));
    } } } };
  });
  const posted = () => page.evaluate(() => window.qelPosted);
  await openWorkspace(page);
  await page.waitForFunction(() => window.qelPosted.some((m) => m.action === 'list'));

  // The browser pane: tabs listed, its area placed, selection and closing posted.
  await page.evaluate(() => window.qelBrowser.receive([
    { id: 'b1', title: 'Docs', selected: true, sleeping: false },
    { id: 'b2', title: 'News', selected: false, sleeping: true },
  ]));
  await page.evaluate(() => window.qelBrowser.show());
  await page.waitForSelector('#browser-view:not([hidden])');
  const layout = (await posted()).find((m) => m.action === 'layout');
  assert.ok(layout, 'show() answers with the pane area');
  for (const key of ['x', 'y', 'width', 'height']) assert.ok(Number.isFinite(layout[key]), key);
  assert.ok(layout.width >= 1 && layout.height >= 1 && layout.x >= 0 && layout.y >= 0);
  await page.click('.browser-tab:has-text("News")');
  await page.click('.browser-tab:has-text("Docs") .close');
  const actions = (await posted()).map((m) => JSON.stringify(m));
  assert.ok(actions.includes('{"action":"select","id":"b2"}'));
  assert.ok(actions.includes('{"action":"close","id":"b1"}'));
  await page.evaluate(() => window.qelBrowser.hide());
  await page.waitForSelector('#workspace:not([hidden])');

  // newTab() opens a workspace tab.
  const tabs = await page.locator('.tab').count();
  await page.evaluate(() => window.qelBrowser.newTab());
  await page.waitForFunction((n) => document.querySelectorAll('.tab').length === n + 1, tabs);

  // Files dropped on the window are sent into the focused session.
  await page.click('#new-session');
  await page.waitForSelector('.tile.focused .xterm-rows');
  const file = join(service.home, 'notes.txt');
  writeFileSync(file, 'dropped\n');
  await page.evaluate((path) => window.qelDropFiles([path, '/etc/hostname']), file);
  await page.waitForSelector('.tile.focused .notice:has-text("Sent notes.txt to")');
  await page.waitForSelector('.tile.focused .notice:has-text("hostname: Only files under your home folder")');
  // The browser logs the refusal it was given on purpose; nothing else may be logged.
  const refused = browser.problems.filter((line) => line.includes('/api/files/forward') && line.includes('403'));
  assert.equal(refused.length, 1);
  browser.problems.splice(browser.problems.indexOf(refused[0]), 1);

  // The application closing a tile window gives the tile back and closes the window for good.
  const [popup] = await Promise.all([
    browser.context.waitForEvent('page'),
    page.click('.tile.focused [data-act="popout"]'),
  ]);
  await popup.waitForSelector('#popout .xterm-rows');
  const name = await popup.evaluate(() => window.name);
  await page.waitForFunction(() => !document.querySelector('.tile.focused [data-act="popout"]'));
  await page.evaluate((id) => window.dispatchEvent(new CustomEvent('qel-popout-close', { detail: { id } })), name);
  await page.waitForSelector('.tile.focused [data-act="popout"]');
  assert.ok((await posted()).some((m) => m.action === 'close-popout' && m.id === name));
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('qel-popout-close', { detail: {} })));
  await popup.close();

  // After a crash of the page, tiles that were popped out come back at once.
  const [second] = await Promise.all([
    browser.context.waitForEvent('page'),
    page.click('.tile.focused [data-act="popout"]'),
  ]);
  await second.waitForSelector('#popout .xterm-rows');
  await page.addInitScript(() => { window.qelRecoverPopouts = true; });
  await openWorkspace(page);
  await page.waitForSelector('.tile [data-act="popout"]', { timeout: 60000 });
  await second.close();

  await page.evaluate(() => window.qelReloadView());
  await page.waitForSelector('.tile .xterm-rows');

  // Stopping a session ends its keeper; its tile goes away and the list forgets it.
  const stopped = await page.getAttribute('.session.current', 'data-session');
  page.once('dialog', (dialog) => dialog.accept());
  await page.hover(`.session[data-session="${stopped}"]`);
  await page.click(`.session[data-session="${stopped}"] [data-act="stop"]`);
  await page.waitForSelector(`.session[data-session="${stopped}"]`, { state: 'detached', timeout: 60000 });
  assert.equal(existsSync(join(service.stateDir, `${stopped}.sock`)), false);
  await page.close();
  assert.deepEqual(browser.problems, []);
});

// Holds the page's requests of one method to a path until the returned function lets them go;
// the latest hold answers every request of the path.
async function holdRequests(page, path, method) {
  let letGo;
  const held = new Promise((resolve) => { letGo = resolve; });
  await page.route(`**${path}`, async (route) => {
    if (route.request().method() === method) await held;
    await route.continue().catch(() => {}); // the page may have gone meanwhile
  });
  return letGo;
}

test('keys typed before the workspace or a new session is ready reach its terminal once, whole', async () => {
  forgetTabsAndTiles();
  const sessions = async () => (await service.api('GET', '/api/sessions')).value.sessions.length;
  const before = await sessions();
  const created = await service.api('POST', '/api/sessions');
  assert.equal(created.status, 200, JSON.stringify(created));
  const restored = created.value.session;
  assert.equal((await service.api('POST', '/api/ui-state', { last_session: restored })).status, 200);
  const page = await browser.context.newPage();
  const typeLine = async (text) => {
    await page.keyboard.type(text);
    await page.keyboard.press('Enter');
  };
  const shows = (lines, word) => lines.filter((line) => line.includes(word)).length;

  // The workspace cannot start while its session list is held: the line waits for the restored
  // session's terminal, and runs there once.
  let letGo = await holdRequests(page, '/api/sessions', 'GET');
  await page.goto(service.url); // the page's scripts have run: typed as soon as it shows
  const early = `early${randomBytes(4).toString('hex')}`;
  await typeLine(`echo ${early}`);
  letGo();
  let lines = await waitForLine(page, (line) => line.trim() === early);
  assert.equal(shows(lines, early), 2, lines.join('\n')); // the command line and its output

  // While a new session is made: its terminal takes the line, and Enter does not press the
  // button again.
  letGo = await holdRequests(page, '/api/sessions', 'POST');
  await page.click('#new-session');
  const made = `made${randomBytes(4).toString('hex')}`;
  await typeLine(`echo ${made}`);
  letGo();
  await page.waitForFunction(() => document.querySelectorAll('.tile .xterm-rows').length === 2);
  lines = await waitForLine(page, (line) => line.trim() === made);
  assert.equal(shows(lines, made), 2, lines.join('\n'));
  assert.equal(await sessions(), before + 2);

  // The person clicks elsewhere before the new terminal is ready: nothing of the line is sent,
  // and the page says so.
  letGo = await holdRequests(page, '/api/sessions', 'POST');
  await page.click('#new-session');
  const left = `left${randomBytes(4).toString('hex')}`;
  await typeLine(`echo ${left}`);
  await page.click(`.session[data-session="${restored}"]`);
  await page.waitForSelector(`#status-text:text-is("Not sent (${left.length + 6} keys typed before the terminal was ready): you moved elsewhere before the terminal was ready")`);
  letGo();
  await page.waitForFunction(() => document.querySelectorAll('.tile .xterm-rows').length === 3);
  await waitForLine(page, (line) => /[#$]\s*$/.test(line.trimEnd() + ' ') && line.trim().length > 0);
  await page.waitForTimeout(500); // anything sent would show by now
  const all = await page.$$eval('.tile .xterm-rows', (rows) => rows.map((row) => row.textContent).join('\n'));
  assert.equal(all.includes(left), false, all);
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('a reload and an address pasted into the tab keep the workspace, with the capability in neither the address nor a storage', async () => {
  const page = await browser.context.newPage();
  await openWorkspace(page);
  await page.click('#new-session');
  const session = await (await page.waitForSelector('.session.current')).getAttribute('data-session');
  const shown = async () => {
    await page.waitForSelector('#app:not([hidden])');
    await page.waitForSelector(`.session[data-session="${session}"]`);
    assert.equal(await page.isHidden('#gate'), true);
    assert.equal(new URL(page.url()).hash, '');
    const stored = await page.evaluate(() => JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)]));
    assert.ok(!stored.includes(service.capability));
  };
  // F5, twice.
  for (let i = 0; i < 2; i++) {
    await page.reload();
    await shown();
  }
  // A tab that has lost it shows the gate, and takes the address pasted into it.
  await page.evaluate(() => sessionStorage.clear());
  await page.reload();
  await page.waitForSelector('#gate:not([hidden])');
  await page.goto(service.url);
  await shown();
  await page.reload();
  await shown();
  await page.close();
  assert.deepEqual(browser.problems, []);
});
