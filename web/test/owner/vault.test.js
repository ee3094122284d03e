// The owner vault in the page against the real service and keepers: a secret stored, listed
// and audited, a program run with it in a tile of its own, the secret deleted; and the texts of
// a vault that is closed and of the shared view.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { serviceGroup, waitForLine, takeRefusals, openWorkspace, storedText, until } from '../browser/harness.js';

const group = serviceGroup();
after(() => group.stop());
const start = (options) => group.start(options);

async function openVault(page, url) {
  await openWorkspace(page, url);
  await page.click('[data-act="open-vault"]');
  await page.waitForSelector('.tile.focused .vault-view');
}

const auditActions = (page) => page.$$eval('.vault-audit li', (items) => items.map((item) => item.dataset.action));

test('a secret is stored, audited, given to a program in its own tile and deleted', async () => {
  const service = await start({ vault: true });
  const page = await group.browser.context.newPage();
  await openVault(page, service.url);
  await page.waitForSelector('.vault-names li:has-text("No secrets stored")');
  assert.deepEqual(await auditActions(page), ['opened']);
  // What the person is told before storing: how the vault keeps it and what it cannot promise.
  assert.match(await page.textContent('[data-role="vault-protection"]'), /^AES-256-GCM at rest; master key in /);
  assert.match(await page.textContent('[data-role="vault-limitation"]'), /^Environment injection reveals plaintext/);

  // A name the vault would refuse is stopped in the page, and nothing is sent.
  await page.fill('input[name="vault-name"]', 'bad-name');
  await page.fill('input[name="vault-value"]', 'x');
  await page.click('[data-act="vault-store"]');
  await page.waitForSelector('.vault-view .view-message.error:has-text("letters, digits or underscores")');
  assert.deepEqual(await auditActions(page), ['opened']);

  const secret = 'v4lue-of-the-secret';
  await page.fill('input[name="vault-name"]', 'QEL_TOKEN');
  await page.fill('input[name="vault-value"]', secret);
  await page.click('[data-act="vault-store"]');
  await page.waitForSelector('.vault-names li[data-secret="QEL_TOKEN"]');
  assert.equal(await page.inputValue('input[name="vault-value"]'), '');
  assert.deepEqual(await auditActions(page), ['stored', 'opened']);
  assert.match(await page.textContent('.vault-audit li[data-action="stored"]'), /QEL_TOKEN/);

  // A program with the secret in its environment opens in a tile of its own and prints it.
  await page.check('.vault-names li[data-secret="QEL_TOKEN"] input[type="checkbox"]');
  await page.fill('input[name="vault-command"]', '/bin/sh');
  await page.fill('textarea[name="vault-args"]', '-c\nprintf "token=%s\\n" "$QEL_TOKEN"; exec cat');
  await page.click('[data-act="vault-run"]');
  await waitForLine(page, (line) => line.includes(`token=${secret}`));
  assert.equal(await page.locator('.tile').count(), 2);
  await page.waitForFunction(() => [...document.querySelectorAll('.vault-audit li')].map((item) => item.dataset.action)
    .join(' ') === 'session_started released_to_process_launch stored opened');
  const released = await page.textContent('.vault-audit li[data-action="released_to_process_launch"]');
  assert.match(released, /QEL_TOKEN/);
  assert.match(released, /2 arguments/);

  page.once('dialog', (dialog) => dialog.accept());
  await page.click('.vault-names li[data-secret="QEL_TOKEN"] [data-act="vault-delete"]');
  await page.waitForSelector('.vault-names li:has-text("No secrets stored")');
  assert.equal((await auditActions(page))[0], 'deleted');

  // A value that fills the route's request to its last byte is stored; one byte more is stopped
  // in the page; a refusal keeps what was typed, to be stored again.
  const room = 65536 - JSON.stringify({ action: 'put', name: 'BIG', value: '' }).length;
  await page.fill('input[name="vault-name"]', 'BIG');
  await page.fill('input[name="vault-value"]', 'x'.repeat(room + 1));
  await page.click('[data-act="vault-store"]');
  await page.waitForSelector('.vault-view .view-message.error:has-text("Too long to send")');
  assert.equal((await page.inputValue('input[name="vault-value"]')).length, room + 1);
  await page.fill('input[name="vault-value"]', 'x'.repeat(room));
  const failure = 'Operation failed; no automatic retry. Check the session before sending input again.';
  await page.route('**/api/vault', (route) => route.fulfill({ status: 400, contentType: 'text/plain', body: failure }),
                   { times: 1 });
  await page.click('[data-act="vault-store"]');
  await page.waitForSelector(`.vault-view .view-message.error:text-is("${failure}")`);
  takeRefusals(group.browser.problems, '/api/vault', 400);
  assert.equal((await page.inputValue('input[name="vault-value"]')).length, room);
  await page.click('[data-act="vault-store"]');
  await page.waitForSelector('.vault-names li[data-secret="BIG"]');
  assert.equal(await page.inputValue('input[name="vault-value"]'), '');

  // Neither the secret nor the capability is kept anywhere in the page, nor shown in the vault.
  const stored = await storedText(page);
  assert.ok(!stored.includes(secret) && !stored.includes(service.capability), stored);
  assert.ok(!(await page.textContent('.vault-view')).includes(secret));
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});

test('a closed vault and the shared view show their texts and offer nothing to do', async () => {
  // The Secret Service holds the key, and there is no session bus to reach it.
  const closed = await start({ vault: true, env: { QEL_VAULT_KEY_STORE: 'secret-service',
                                                  DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' } });
  const page = await group.browser.context.newPage();
  await openVault(page, closed.url);
  await page.waitForSelector('.vault-view .view-message.error:has-text("Vault unavailable: unlock Secret Service")');
  assert.equal(await page.isVisible('[data-act="vault-store"]'), false);
  takeRefusals(group.browser.problems, '/api/vault', 503);
  // Asked again by the person, it answers the same; the page never asks on its own.
  await page.click('[data-act="vault-list"]');
  await until(() => group.browser.problems.some((line) => line.includes('/api/vault') && line.includes('503')));
  takeRefusals(group.browser.problems, '/api/vault', 503);

  const shared = await start({ args: ['--attach-only'] });
  await openVault(page, shared.url);
  await page.waitForSelector('.vault-view .view-message.error:text-is("Shared view cannot access vault")');
  // Its New session cannot act: it looks so, and says why beside it, not only in a tooltip.
  assert.equal(await page.isDisabled('#new-session'), true);
  assert.equal(await page.textContent('#new-session-why:visible'), 'Shared view cannot create sessions');
  assert.equal(await page.$eval('#new-session', (button) => getComputedStyle(button).borderStyle), 'dashed');
  takeRefusals(group.browser.problems, '/api/vault', 403);
  // A shared view asks whether it may keep the owner's layout, and is told no.
  for (const line of group.browser.problems.filter((text) => text.includes('/api/workspace-layout') && text.includes('403'))) {
    group.browser.problems.splice(group.browser.problems.indexOf(line), 1);
  }
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});
