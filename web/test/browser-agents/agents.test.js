// The agents in the workspace against the real service and keepers: the activity panel and the
// conversation of a session whose transcript the test writes as an agent would, and who is in a
// session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startService, startBrowser } from '../browser/harness.js';

let service;
let browser;

const MIND = 'builder';

before(async () => {
  service = await startService();
  browser = await startBrowser(service.root);
  mkdirSync(join(service.home, '.qel'), { mode: 0o700 });
});

after(async () => {
  await browser?.context.close();
  await service?.stop();
});

async function openWorkspace(page) {
  await page.goto('about:blank');
  await page.goto(service.url);
  await page.waitForSelector('#app:not([hidden])');
}

// Waits until `probe` answers something other than undefined, null or false.
async function until(probe, what, timeout = 60000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`never: ${what} (last: ${JSON.stringify(last)})`);
}

const line = (value) => `${JSON.stringify(value)}\n`;
const stamp = (second) => `2026-12-17T20:00:${String(second).padStart(2, '0')}.000Z`;

test('an agent\'s session: activity as the agent acts, its conversation, who is in it', async () => {
  const created = await service.api('POST', '/api/sessions');
  assert.equal(created.status, 200, JSON.stringify(created));
  const session = created.value.session;
  const transcript = join(service.root, 'transcript.jsonl');
  // An earlier message, then more than a conversation page and the feed's tail of lines that
  // neither shows, then the person's input.
  const filler = line({ timestamp: stamp(0), isMeta: true, message: { role: 'user', content: 'x'.repeat(100000) } });
  writeFileSync(transcript, line({ timestamp: stamp(0), uuid: 'u0', message: { role: 'user', content: 'Set up the build' } }) +
                filler.repeat(24) +
                line({ timestamp: stamp(1), uuid: 'u1', message: { role: 'user', content: 'Please run the tests' } }));
  writeFileSync(join(service.stateDir, 'agents.json'), JSON.stringify({
    schema: 'qel.agents.v1', sessions: { [session]: { kind: 'claude-jsonl', path: transcript, mind: MIND } } }),
  { mode: 0o600 });

  const page = await browser.context.newPage();
  await openWorkspace(page);
  await page.click(`#session-list [data-session="${session}"]`);
  await page.click('.tile.focused [data-act="activity"]');
  const panel = page.locator('#activity-panel');
  await panel.waitFor({ state: 'visible' });
  const rows = panel.locator('.activity-row');
  await until(async () => (await rows.count()) === 1 && (await rows.first().getAttribute('data-kind')) === 'input',
              'the person\'s input in the feed');

  // The agent starts a tool, it ends, the context is compacted: each shows as it is appended.
  appendFileSync(transcript, line({ timestamp: stamp(2), uuid: 'a1', message: { role: 'assistant', content: [
    { type: 'text', text: 'Running the tests now.' },
    { type: 'tool_use', id: 'toolu_01', name: 'Bash', input: { command: 'make test' } }] } }));
  await until(async () => (await rows.nth(1).getAttribute('data-state')) === 'running', 'the tool call running');
  assert.match(await rows.nth(1).innerText(), /Bash[\s\S]*shell · running/);
  appendFileSync(transcript, line({ timestamp: stamp(3), message: { role: 'user', content: [
    { type: 'tool_result', tool_use_id: 'toolu_01', is_error: true }] } }));
  await until(async () => (await rows.nth(1).getAttribute('data-state')) === 'failed', 'the tool call ended');
  appendFileSync(transcript, line({ timestamp: stamp(4), subtype: 'compact_boundary',
                                    compactMetadata: { preTokens: 150000, postTokens: 30000, durationMs: 2100 } }));
  await until(async () => (await rows.count()) === 3, 'the compaction');
  assert.match(await rows.nth(2).innerText(), /Context compacted[\s\S]*150,000 → 30,000 tokens in 2\.1 s/);
  assert.equal(await rows.count(), 3, 'the tool call\'s end is its start\'s row');

  // The person widens the panel from the keyboard; it comes back open and as wide after a reload.
  await panel.locator('.activity-resize').focus();
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowLeft');
  await until(async () => {
    const state = (await service.api('GET', '/api/ui-state')).value;
    return state.activity_open === true && state.activity_width === 440;
  }, 'the panel\'s state saved');
  await openWorkspace(page);
  await panel.waitFor({ state: 'visible' });
  assert.equal(Math.round((await panel.boundingBox()).width), 440);
  await until(async () => (await rows.count()) === 3, 'the feed read again');

  // The conversation: the person's messages and the agent's answer, as text; the earlier message
  // is on the page before the newest one.
  await panel.locator('[data-tab="conversation"]').click();
  const said = panel.locator('.said');
  await until(async () => (await said.count()) === 3, 'the conversation');
  assert.deepEqual(await said.locator('.said-text').allInnerTexts(),
                   ['Set up the build', 'Please run the tests', 'Running the tests now.']);
  assert.deepEqual(await said.evaluateAll((items) => items.map((item) => item.dataset.role)), ['user', 'user', 'assistant']);

  // Presence: another view looks at the session, and the agent reports a step of its own.
  const group = page.locator(`.presence-session[data-session="${session}"]`);
  await group.locator('.presence-view').first().waitFor();
  const other = await service.api('POST', `/api/sessions/${session}`,
                                   { type: 'hello', view: 'phone-0123456789', label: 'Pat\'s phone', kind: 'phone' });
  assert.equal(other.value.type, 'presence', JSON.stringify(other));
  await group.locator('[data-view="phone-0123456789"]').waitFor();
  assert.match(await group.locator('[data-view="phone-0123456789"]').innerText(), /Pat's phone[\s\S]*phone · looking/);
  const reported = await service.api('POST', '/api/presence',
                                      { seat: MIND, event: { kind: 'act', id: 'step-1', tool: 'Bash', say: 'running the tests' } });
  assert.deepEqual(reported.value, { ok: true });
  const seat = group.locator(`[data-seat="${MIND}"]`);
  await seat.waitFor();
  assert.match(await seat.innerText(), /builder[\s\S]*start · Bash[\s\S]*running the tests/);

  await page.close();
  assert.deepEqual(browser.problems, []);
});
