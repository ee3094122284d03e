// The resource view against the real service, keepers and resource monitor: a session's
// processes, and a port that a program of the session opens, under that session.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serviceGroup, waitForLine, openWorkspace } from '../browser/harness.js';

const group = serviceGroup();

// A listener of this process on a loopback port whose address sorts before `address`.
async function listenBefore(address) {
  for (let port = 10000; port < 20000; port++) {
    const candidate = `127.0.0.1:${port}`;
    if (candidate >= address) break;
    const server = createServer();
    const listening = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (listening) return { server, address: candidate };
  }
  throw new Error(`no free port sorts before ${address}`);
}
const folder = mkdtempSync(join(tmpdir(), 'qel-monitor-'));

after(async () => {
  await group.stop();
  rmSync(folder, { recursive: true, force: true });
});

test('the resource view shows the session\'s processes and the port one of them listens on', async () => {
  const monitor = process.env.QEL_RESOURCES;
  assert.ok(monitor, 'QEL_RESOURCES is not set; run this test through ctest');
  // The monitor as the service starts it, sampling every 2 s rather than 5.
  const wrapper = join(folder, 'qel-terminal-resources');
  writeFileSync(wrapper, `#!/bin/sh\nexec '${monitor}' --interval 2\n`);
  chmodSync(wrapper, 0o755);
  const service = await group.start({ args: ['--resource-binary', wrapper] });
  const page = await group.browser.context.newPage();
  await openWorkspace(page, service.url);
  await page.click('#new-session');
  await page.waitForSelector('.tile.focused .xterm-rows');
  await page.click('.tile.focused .xterm');
  await page.keyboard.type('python3 -c "import socket,time; s=socket.socket(); s.bind((\'127.0.0.1\', 0)); s.listen(); '
    + 'print(\'listening\', s.getsockname()[1], flush=True); time.sleep(600)"\n');
  const lines = await waitForLine(page, (line) => /^listening \d+/.test(line.trim()));
  const port = lines.map((line) => /^listening (\d+)/.exec(line.trim())).find(Boolean)[1];

  await page.click('[data-act="open-resources"]');
  await page.waitForSelector('.tile.focused .resources-view');
  // The monitor finds listening ports at its discovery, every 30 s.
  const row = `[data-role="resources-ports"] tr[data-port="127.0.0.1:${port}"]`;
  await page.waitForSelector(row, { timeout: 120000 });
  const session = await page.$eval('#session-list .session .name', (element) => element.textContent);
  assert.match(await page.textContent(row), /python3/);
  assert.ok((await page.textContent(row)).includes(session));
  const sessionRows = await page.$$eval('[data-role="resources-sessions"] tr.process', (rows) => rows.map((item) => item.textContent));
  assert.ok(sessionRows.some((text) => text.startsWith('python3')), sessionRows.join('\n'));
  assert.ok(sessionRows.some((text) => text.startsWith('bash')), sessionRows.join('\n'));
  assert.match(await page.textContent('[data-role="resources-machine"]'), /cores.*CPU.*Memory/);

  // A port selected to be copied stays selected as the view reads the monitor again.
  await page.$eval(`${row} td.mono`, (cell) => getSelection().selectAllChildren(cell));
  const updated = await page.textContent('[data-role="resources-message"]');
  await page.waitForFunction((before) => document.querySelector('[data-role="resources-message"]').textContent !== before,
                             updated, { timeout: 60000 });
  assert.equal(await page.evaluate(() => getSelection().toString()), `127.0.0.1:${port}`);
  // A port that comes into the list before it leaves it selected (its row used to take the
  // text of the row before it).
  const earlier = await listenBefore(`127.0.0.1:${port}`);
  try {
    await page.waitForSelector(`[data-role="resources-ports"] tr[data-port="${earlier.address}"]`, { timeout: 120000 });
    assert.equal(await page.evaluate(() => getSelection().toString()), `127.0.0.1:${port}`);
  } finally {
    earlier.server.close();
  }
  // Where the user's service manager does not answer (as here, without a user's systemd), the
  // services are said to be unnamed, and the machine is not said to have an issue.
  const issues = await page.$$eval('.resource-issues li', (items) => items.map((item) => item.textContent));
  assert.ok(!issues.some((text) => text.includes('systemctl')), issues.join('\n'));
  if (spawnSync('/usr/bin/systemctl', ['--user', 'show', '--property=Id', '*.service']).status !== 0) {
    assert.match(await page.textContent('[data-role="resources-services"]'), /Services are not named here: \/usr\/bin\/systemctl/);
  }
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});
