// The agents in the workspace against the real service and keepers: the activity panel and the
// conversation of a session whose transcript the test writes as an agent would, who is in a
// session, and the owner's rooms read and written through the agents' tests' Brannic stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, copyFileSync, chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
         existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, startBrowser } from '../browser/harness.js';

let service;
let browser;
let bnRoot;
let bnHome;

const MIND = 'builder';

before(async () => {
  bnRoot = mkdtempSync(join(tmpdir(), 'qel-agents-bn-'));
  const bn = join(bnRoot, 'bn');
  copyFileSync(process.env.QEL_FAKE_BN, bn);
  chmodSync(bn, 0o700);
  bnHome = join(bnRoot, 'bn-home');
  mkdirSync(bnHome);
  writeFileSync(join(bnHome, 'config.json'), '{"handle":"owner"}');
  writeRooms();
  service = await startService({ env: { QEL_BN_BIN: bn, QEL_OWNER_BN_HOME: bnHome } });
  browser = await startBrowser(service.root);
  mkdirSync(join(service.home, '.qel'), { mode: 0o700 });
});

after(async () => {
  await browser?.context.close();
  await service?.stop();
  if (bnRoot) rmSync(bnRoot, { recursive: true, force: true });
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

// Takes the console errors that the refusals the test provoked leave (the browser logs every
// failed request); what else is there fails the test.
function takeRefusals(path, status) {
  for (;;) {
    const index = browser.problems.findIndex((line) => line.includes(path) && line.includes(String(status)));
    if (index < 0) return;
    browser.problems.splice(index, 1);
  }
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
  // The act's reply, and the journal's newest events, newest first.
  await service.api('POST', '/api/presence', { seat: MIND, event: { kind: 'act', id: 'step-1', status: 'ok', reply: '42 tests passed' } });
  await seat.locator('.presence-reply:text-is("42 tests passed")').waitFor();
  await page.click('.presence-journal summary');
  const events = page.locator('.presence-journal .presence-row');
  await until(async () => (await events.count()) === 2, 'the journal\'s two events');
  assert.match(await events.nth(0).innerText(), /builder[\s\S]*act · ok[\s\S]*42 tests passed/);
  assert.match(await events.nth(1).innerText(), /builder[\s\S]*act · start · Bash[\s\S]*running the tests/);

  await page.close();
  assert.deepEqual(browser.problems, []);
});

// The stand-in's documents: what each read of the rooms prints.
function writeRooms() {
  const doc = (name, value) => writeFileSync(join(bnHome, `${name}.json`), JSON.stringify(value));
  const ask = { id: 'OBS-ops-5', channel: 'ops', author: 'builder', content: 'May I deploy 41?', created_ms: 1765000000000, tags: [] };
  doc('doc-hallway', { rooms: [{ room: 'ops' }, { room: 'infra' }], days: 7, now_ms: 1765000000000 });
  doc('doc-inbox', { asks: { open: [{ id: 'OBS-ops-4', channel: 'ops', author: 'builder', content: 'Which branch?' }] },
                     for_me: [{ id: 'OBS-ops-3', channel: 'ops', author: 'builder', content: 'Build 41 is green' }] });
  doc('doc-asks', { waiting_on_me: [ask], now_ms: 1765000000000 });
  doc('get-OBS-ops-5', ask);
  // A room's river and a message's state history both read pages of the room.
  doc('page-first', { items: [{ ...ask, seq: 5, content: '[Message state:OBS-ops-5] the deploy of 41 waits' }],
                      next_before: null });
  doc('doc-state', { room: 'ops', summary: 'Deploys frozen until 41' });
  doc('doc-cards', { cards: [{ id: 'CARD-7', title: 'Rotate the keys', status: 'open' }] });
  doc('doc-say', { ok: true, signed: true, id: 'OBS-ops-9' });
  doc('get-OBS-ops-9', { id: 'OBS-ops-9', channel: 'ops', author: 'owner', content: 'Yes, deploy 41', tags: ['reply:OBS-ops-5'] });
  doc('doc-react', { ok: true, signed: true, id: 'OBS-ops-5' });
  return doc;
}

function runs(verb) {
  const log = join(bnHome, 'argv.log');
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((entry) => entry.split('|'))
    .filter((args) => args[0] === verb || (args[0] === '--op-id' && args[2] === verb));
}

async function openTile(page, act, heading) {
  await page.click(`#side-rooms [data-act="${act}"]`);
  const tile = page.locator('.tile', { has: page.locator('.room-heading', { hasText: heading }) });
  await tile.waitFor();
  return tile;
}

async function closeTile(tile) {
  await tile.locator('.tile-head [data-act="close"]').click();
  await tile.waitFor({ state: 'detached' });
}

test('the owner\'s rooms: catalog, inbox, asks, a room\'s views; a reply said once, unconfirmed, a reaction', async () => {
  const doc = writeRooms();
  const page = await browser.context.newPage();
  await openWorkspace(page);
  await page.click('[data-section="rooms"] .side-heading');
  const rooms = page.locator('#side-rooms .room');
  await until(async () => (await rooms.count()) === 2, 'the rooms catalog');
  assert.deepEqual(await rooms.locator('.room-name').allInnerTexts(), ['#ops', '#infra']);

  const inbox = await openTile(page, 'open-inbox', 'Inbox');
  await inbox.getByText('Build 41 is green').waitFor();
  await inbox.getByText('Which branch?').waitFor();
  await closeTile(inbox);

  const ops = page.locator('#side-rooms [data-room="ops"]');
  for (const [view, heading, shown] of [['river', 'River', '[Message state:OBS-ops-5] the deploy of 41 waits'],
                                        ['state', 'State', 'Deploys frozen until 41'],
                                        ['tasks', 'Tasks', 'Rotate the keys']]) {
    await ops.locator(`[data-act="open-${view}"]`).click();
    const tile = page.locator('.tile', { has: page.locator('.room-heading', { hasText: `#ops · ${heading}` }) });
    await tile.getByText(shown).waitFor();
    await closeTile(tile);
  }

  // The ask waiting on the owner, answered: two clicks on Send write it once, confirmed.
  const needs = await openTile(page, 'open-needs', 'Waiting on you');
  const card = needs.locator('.room-card[data-id="OBS-ops-5"]');
  await card.getByText('May I deploy 41?').waitFor();
  await card.locator('[data-act="reply"]').click();
  await card.locator('textarea').fill('Yes, deploy 41');
  await card.locator('[data-act="say"]').click({ clickCount: 2 });
  const outcome = card.locator('.room-say-outcome');
  await until(async () => (await outcome.getAttribute('data-outcome')) === 'sent', 'the reply confirmed');
  assert.match(await outcome.innerText(), /Sent and confirmed as OBS-ops-9/);
  const said = runs('say');
  assert.equal(said.length, 1, JSON.stringify(said));
  assert.deepEqual(said[0].slice(4), ['--reply', 'OBS-ops-5', '--', 'ops', 'Yes, deploy 41']);
  assert.match(said[0][3], /^[A-Za-z0-9_-]{8,64}$/);

  // Brannic does not confirm the next one: it shows as unconfirmed, and sent again it carries
  // the same operation id.
  doc('doc-say', { ok: true, signed: false, id: 'OBS-ops-10' });
  await card.locator('textarea').fill('Hold 42 though');
  await card.locator('[data-act="say"]').click();
  await until(async () => (await outcome.getAttribute('data-outcome')) === 'unconfirmed', 'the reply unconfirmed');
  assert.equal(await outcome.innerText(), 'Unconfirmed: Delivery unconfirmed; retry the same message');
  await card.locator('[data-act="say"]').click();
  await until(async () => runs('say').length === 3, 'the same reply sent again');
  const again = runs('say');
  assert.equal(again[2][3], again[1][3]);
  assert.notEqual(again[1][3], again[0][3]);
  await until(async () => (await card.locator('[data-act="say"]').isEnabled()), 'the second answer');
  takeRefusals('/api/brannic/rooms/ops/say', 502);

  // A reload before the answer is known keeps the reply with its operation id: sent again, it is
  // the same write.
  await openWorkspace(page);
  // The tile may be drawn again as the page reads its stores: the reply is opened on the card
  // that stays.
  await until(async () => {
    if (await card.locator('textarea').count()) return true;
    await card.locator('[data-act="reply"]').click();
    return false;
  }, 'the reply opened again');
  assert.equal(await card.locator('textarea').inputValue(), 'Hold 42 though');
  assert.equal(await card.locator('[data-act="say"]').innerText(), 'Send the same again');
  await card.locator('[data-act="say"]').click();
  await until(async () => runs('say').length === 4, 'the kept reply sent again');
  assert.equal(runs('say')[3][3], again[1][3]);
  await until(async () => (await card.locator('[data-act="say"]').isEnabled()), 'the third answer');
  takeRefusals('/api/brannic/rooms/ops/say', 502);

  // A reaction reaches Brannic with its kind and reason.
  await card.locator('[data-act="react"]').click();
  await card.locator('.room-react select').selectOption('go');
  await card.locator('.room-react input').fill('ship it');
  await card.locator('[data-act="send-reaction"]').click();
  await card.getByText('Reacted go').waitFor();
  const reacted = runs('react');
  assert.equal(reacted.length, 1);
  assert.deepEqual(reacted[0].slice(2), ['react', 'ops', 'OBS-ops-5', 'go', '--json', '--why', 'ship it']);
  assert.match(reacted[0][1], /^qel-mark-[0-9a-f]{55}$/);
  // Esc closes the reaction or reply form, and the keyboard goes back to the button that opened it.
  for (const [act, form] of [['react', '.room-react'], ['reply', '.room-say']]) {
    if (act === 'reply') await card.locator('[data-act="reply"]').click();
    await card.locator(`${form} :is(input, textarea)`).focus();
    await page.keyboard.press('Escape');
    await card.locator(form).waitFor({ state: 'detached' });
    assert.ok(await card.locator(`[data-act="${act}"]`).evaluate((button) => button === document.activeElement));
  }

  // The ask on its own with its thread, and the history of the state it names.
  await card.locator('[data-act="open-message"]').click();
  const single = page.locator('.tile', { has: page.locator('.room-heading', { hasText: 'Message OBS-ops-5' }) });
  await single.getByText('May I deploy 41?').waitFor();
  await closeTile(single);
  await card.locator('[data-act="state-history"]').click();
  const states = page.locator('.tile', { has: page.locator('.room-heading', { hasText: 'States of OBS-ops-5' }) });
  await states.getByText('[Message state:OBS-ops-5] the deploy of 41 waits').waitFor();
  assert.deepEqual(runs('read').at(-1), ['read', 'ops', '--json', '--state', 'all', '--limit', '200', '--starts',
                                         '[Message state:OBS-ops-5]']);

  await page.close();
  assert.deepEqual(browser.problems, []);
});
