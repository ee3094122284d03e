// A page closed while it held typing control gives the lease back: the command line then
// attaches without taking control.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { startService, startBrowser, waitForLine } from './harness.js';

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

// `qel-terminal attach` on a terminal of its own (script's); Ctrl-] once it shows `text`.
function attachUntil(session, text) {
  return new Promise((resolve) => {
    // script's terminal has no size until it is given one.
    const command = `stty rows 24 cols 80 && exec ${[process.env.QEL_TERMINAL, '--state-dir',
      service.stateDir, 'attach', session].map((word) => `'${word}'`).join(' ')}`;
    const child = spawn('script', ['-q', '-e', '-c', command, '/dev/null'],
                        { stdio: ['pipe', 'pipe', 'pipe'] });
    let shown = '';
    let detached = false;
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.stdout.on('data', (chunk) => {
      shown += chunk;
      if (!detached && shown.includes(text)) {
        detached = true;
        child.stdin.write('\x1d');
      }
    });
    child.stderr.on('data', (chunk) => { shown += chunk; });
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, shown });
    });
  });
}

test('a page closed while it holds control gives the lease back', async () => {
  const page = await browser.context.newPage();
  await page.goto(service.url);
  await page.waitForSelector('#app:not([hidden])');
  await page.click('#new-session');
  await page.waitForSelector('.tile.focused .xterm-rows');
  const session = await page.getAttribute('.session.current', 'data-session');
  await waitForLine(page, (line) => /[#$]\s*$/.test(line.trimEnd() + ' ') && line.trim().length > 0);
  const word = `held${randomBytes(4).toString('hex')}`;
  await page.click('.tile.focused .xterm');
  await page.keyboard.type(`echo ${word}\n`);
  await waitForLine(page, (line) => line.trim() === word);
  const held = await service.api('POST', `/api/sessions/${session}`, { type: 'acquire', takeover: false });
  assert.equal(held.value.type, 'error', 'the page holds the lease while it is open');

  await page.close({ runBeforeUnload: true });
  // The release goes out as the page ends; the session shows no holder once it has arrived.
  let controller;
  for (const deadline = Date.now() + 60000; Date.now() < deadline;) {
    const presence = await service.api('POST', `/api/sessions/${session}`,
                                       { type: 'hello', view: 'lease-release-test', label: 'test', kind: 'cli' });
    controller = presence.value.controller;
    if (controller === null) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(controller, null, 'the closed page still holds the lease');
  const attach = await attachUntil(session, word);
  assert.equal(attach.code, 0, attach.shown);
  assert.ok(!attach.shown.includes('cannot take control'), attach.shown);
  assert.deepEqual(browser.problems, []);
});
