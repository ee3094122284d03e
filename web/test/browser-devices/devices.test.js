// The workspace with the owner's other machines: a second real service paired with this one
// over loopback (a paired device), and the fake external terminal service as an external host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { startService, startBrowser, waitForLine, terminalLines } from '../browser/harness.js';

const BUILD = 's_0123456789abcdef0123456789abcdef';
const LOGS = 's_fedcba9876543210fedcba9876543210';

let files;
let peer;
let peerArgs;
let fake;
let service;
let browser;
let daemon;
const daemonAsked = [];

// The fake external terminal service: "<url> <token>" first, then one reply line a command.
function startFake() {
  const child = spawn(process.env.QEL_FAKE_TERMINAL, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => (await lines.next()).value;
  let queue = Promise.resolve();
  return {
    child,
    first: next(),
    ask(command) {
      const answer = queue.then(() => {
        child.stdin.write(`${command}\n`);
        return next();
      });
      queue = answer;
      return answer;
    },
    async received() {
      return JSON.parse(await this.ask('received')).filter((message) => message.kind === 'binary')
        .map((message) => message.bytes).join('');
    },
    stop() {
      child.stdin.end();
      return new Promise((resolve) => child.once('exit', resolve));
    },
  };
}

before(async () => {
  files = mkdtempSync(join(tmpdir(), 'qel-devices-test-'));
  const capabilityFile = join(files, 'peer-capability');
  writeFileSync(capabilityFile, randomBytes(32).toString('hex'), { mode: 0o600 });
  // The peer's host offers code reads: a stand-in for its daemon answers each with the request.
  const readSocket = join(files, 'host-read.sock');
  daemon = createServer((socket) => {
    let head = '';
    socket.on('data', (chunk) => {
      head += chunk;
      if (!head.includes('\r\n\r\n')) return;
      daemonAsked.push(head.split('\r\n')[0]);
      const body = JSON.stringify({ request: head.split('\r\n')[0], lines: ['peer code'] });
      socket.end(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    });
  });
  await new Promise((resolve) => daemon.listen(readSocket, resolve));
  peerArgs = ['--capability-file', capabilityFile, '--host-read-socket', readSocket];
  peer = await startService({ args: peerArgs });
  fake = startFake();
  const [fakeUrl, token] = (await fake.first).split(' ');
  service = await startService({
    prepare(stateDir) {
      writeFileSync(join(stateDir, 'devices.json'), JSON.stringify({
        schema: 'qel.devices.v1',
        devices: [{ id: 'peer', name: 'Peer box', kind: 'laptop', url: peer.origin, capability: peer.capability }],
      }), { mode: 0o600 });
      writeFileSync(join(stateDir, 'external-hosts.json'),
                    JSON.stringify([{ id: 'external-lab', name: 'Lab host', url: fakeUrl, token }]), { mode: 0o600 });
    },
  });
  browser = await startBrowser(service.root);
});

after(async () => {
  await browser?.context.close();
  await service?.stop();
  await peer?.stop();
  await fake?.stop();
  daemon?.close();
  if (files) rmSync(files, { recursive: true, force: true });
});

// A fresh load of the printed address; the page's tab keeps its layout (a bare reload would
// load the address without its fragment, which the page took away).
// The tabs and tiles that earlier tests left are forgotten, as a fresh workspace has none, and so
// is the session shown last, which a page without tiles would open again.
async function forgetTabsAndTiles() {
  assert.equal((await service.api('POST', '/api/ui-state', {})).status, 200);
  for (const name of ['workspace-tabs.json', 'workspace-layout.json']) rmSync(join(service.stateDir, name), { force: true });
}

async function openWorkspace(page) {
  await page.goto('about:blank');
  await page.goto(service.url);
  await page.waitForSelector('#app:not([hidden])');
}

// A shell's prompt, the account's or root's.
const prompt = (line) => /[$#]$/.test(line.trimEnd());

// The output of a session of the peer, as its keeper keeps it.
async function peerOutput(session) {
  let text = '';
  let after = 0;
  for (;;) {
    const reply = await peer.api('POST', `/api/sessions/${session}`, { type: 'read_frames', after, max_bytes: null });
    const frames = reply.value.frames;
    for (const frame of frames) text += Buffer.from(frame.data_b64, 'base64').toString('latin1');
    const next = frames[frames.length - 1].next;
    if (next === after) return text;
    after = next;
  }
}

async function peerGeometry(session) {
  const reply = await peer.api('POST', `/api/sessions/${session}`, { type: 'read_frames', after: 0, max_bytes: 16 });
  const frame = reply.value.frames[reply.value.frames.length - 1];
  return { cols: frame.cols, rows: frame.rows };
}

async function until(check, what, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`never: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('a paired device: its sessions open, take typing, resizing and files, and come back after an outage and a reload', async () => {
  const created = await peer.api('POST', '/api/sessions');
  assert.equal(created.status, 200, JSON.stringify(created));
  const session = created.value.session;
  await peer.api('POST', '/api/session-labels', { device: 'local', id: session, name: 'peer shell' });

  const page = await browser.context.newPage();
  await openWorkspace(page);
  // The other service is listed as a device that answers, with its session under it.
  await page.waitForSelector('[data-device="peer"].connected .state:has-text("answers")');
  await page.click(`[data-device="peer"] .remote-session[data-session="${session}"]`);
  await page.waitForSelector('.tile.focused .tile-title:has-text("peer shell · Peer box")');
  await page.waitForSelector('.tile.focused .tile-remote:has-text("On Peer box")');
  await waitForLine(page, prompt);

  // A line typed runs once on the device.
  await page.click('.tile.focused .xterm');
  await page.keyboard.type('echo one-$((40+2))');
  await page.keyboard.press('Enter');
  await waitForLine(page, (line) => line.trim() === 'one-42');
  await until(async () => /^one-42\r?$/m.test(await peerOutput(session)), 'the line ran');
  assert.equal((await peerOutput(session)).match(/^one-42\r?$/mg).length, 1);

  // The session takes the tile's size (some 120 columns, where it started with 80).
  await until(async () => (await peerGeometry(session)).cols > 100, 'the session is as wide as its tile');

  // A file picked in the page and a file dropped on the window both reach the session.
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'),
                                       page.click('.tile.focused [data-act="upload"]')]);
  await chooser.setFiles({ name: 'picked.txt', mimeType: 'text/plain', buffer: Buffer.from('picked on the page\n') });
  const uploaded = await page.waitForSelector('.tile.focused .notice .grow:has-text("Uploaded picked.txt (19 bytes) to")');
  const uploadedPath = (await uploaded.textContent()).match(/ to (\/.+)$/)[1];
  assert.equal(readFileSync(uploadedPath, 'utf8'), 'picked on the page\n');
  const dropped = join(service.home, 'dropped.txt');
  writeFileSync(dropped, 'dropped on the window\n');
  await page.evaluate((path) => window.qelDropFiles([path]), dropped);
  const sent = await page.waitForSelector('.tile.focused .notice .grow:has-text("Sent dropped.txt to")');
  const sentPath = (await sent.textContent()).match(/ to (\/.+)$/)[1];
  assert.equal(readFileSync(sentPath, 'utf8'), 'dropped on the window\n');

  // The device shown last is kept.
  const state = await service.api('GET', '/api/ui-state');
  assert.equal(state.value.last_device, 'peer');
  assert.equal(state.value.last_session, session);

  // The device stops answering: its tile says so, and works again once it is back.
  const port = new URL(peer.origin).port;
  await peer.halt();
  await page.waitForSelector('.tile.focused.unreachable .tile-remote:has-text("Device unreachable")');
  await page.waitForSelector('[data-device="peer"].offline');
  await peer.resume([...peerArgs, '--listen', `127.0.0.1:${port}`]);
  await page.waitForSelector('.tile.focused:not(.unreachable) .tile-remote');
  await page.waitForSelector('[data-device="peer"].connected');
  await page.click('.tile.focused .xterm');
  await page.keyboard.type('echo two-$((1+1))');
  await page.keyboard.press('Enter');
  await waitForLine(page, (line) => line.trim() === 'two-2');
  // The browser logs the relayed calls that failed while the device was away, on purpose.
  const away = browser.problems.filter((line) => line.includes('/api/devices/peer/') && line.includes('502'));
  for (const line of away) browser.problems.splice(browser.problems.indexOf(line), 1);

  // A session made on the device from the page opens in a tile.
  await page.click('[data-device="peer"] [data-act="new-remote"]');
  await page.waitForFunction(() => document.querySelectorAll('.tile .tile-remote').length === 2);
  await page.waitForSelector('.tile.focused:not(:has(.tile-title:has-text("peer shell"))) .tile-remote:has-text("On Peer box")');
  await waitForLine(page, prompt);
  const listed = await peer.api('GET', '/api/sessions');
  assert.equal(listed.value.sessions.length, 2);

  // After a reload the device's tiles are there again, following their sessions.
  await openWorkspace(page);
  await page.waitForSelector(`.tile .tile-title:has-text("peer shell · Peer box")`);
  // The tab is named by the device's name too, once the page has heard it.
  await page.waitForSelector('.tab.active:has-text("peer shell · Peer box")');
  await page.click('.tile:has(.tile-title:has-text("peer shell")) .xterm');
  await waitForLine(page, (line) => line.trim() === 'two-2');

  // The device's resources are its own machine's, read through the relay.
  const [asked] = await Promise.all([
    page.waitForResponse((response) => new URL(response.url()).pathname === '/api/devices/peer/resources'),
    page.click('[data-device="peer"] button:has-text("Resources")')]);
  assert.equal(asked.status(), 200);
  await page.waitForSelector('.tile.focused .tile-title:has-text("Resources of peer")');
  await page.close();
  assert.deepEqual(browser.problems, []);
});

// The relayed calls that failed while the peer was away, which the browser logs, on purpose.
function forgetPeerAway() {
  const away = browser.problems.filter((line) => line.includes('/api/devices/peer/') && line.includes('502'));
  for (const line of away) browser.problems.splice(browser.problems.indexOf(line), 1);
}

test('a paired device stopped and started again: a line typed while it is away is shown not sent and never runs, one typed after it answers runs once', async () => {
  await forgetTabsAndTiles();
  const session = (await peer.api('POST', '/api/sessions')).value.session;
  const page = await browser.context.newPage();
  await openWorkspace(page);
  await page.click(`[data-device="peer"] .remote-session[data-session="${session}"]`);
  await waitForLine(page, prompt);
  await page.click('.tile.focused .xterm');
  await page.keyboard.type('echo before-$((1+1))');
  await page.keyboard.press('Enter');
  await until(async () => /^before-2\r?$/m.test(await peerOutput(session)), 'the first line ran');

  const port = new URL(peer.origin).port;
  // The list's own asks wait meanwhile: what the tile hears shows in the list at once, not at
  // the list's next refresh (a list that still said the device answers had the person type into
  // a tile whose typing had not started again).
  let releaseList;
  const listHeld = new Promise((resolve) => { releaseList = resolve; });
  const listPath = (url) => url.pathname === '/api/devices/peer/sessions';
  await page.route(listPath, async (route) => { await listHeld; await route.continue(); });
  await peer.halt();
  await page.waitForSelector('.tile.focused.unreachable');
  assert.ok(await page.isVisible('[data-device="peer"].offline'));
  releaseList();
  await page.keyboard.type('echo during-$((2+2))');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.tile.focused .notice:has-text("Not sent (")');
  await peer.resume([...peerArgs, '--listen', `127.0.0.1:${port}`]);
  // Typed as soon as the device is said to answer: the tile takes its typing back by itself.
  await page.waitForSelector('[data-device="peer"].connected .state:has-text("answers")');
  await page.keyboard.type('echo after-$((3+3))');
  await page.keyboard.press('Enter');
  await until(async () => /^after-6\r?$/m.test(await peerOutput(session)), 'the line after ran');
  await waitForLine(page, (line) => line.trim() === 'after-6');
  const output = await peerOutput(session);
  assert.equal(output.match(/^after-6\r?$/mg).length, 1);
  assert.ok(!output.includes('during'), output);
  assert.equal(await page.isVisible('.tile.focused .notice:has-text("Typing stopped")'), false);
  // What was not sent is still said.
  assert.ok(await page.isVisible('.tile.focused .notice:has-text("Not sent (")'));
  await page.close();
  forgetPeerAway();
  assert.deepEqual(browser.problems, []);
});

test('a paired device\'s session is named and stopped from the page; its name is kept under the device for every browser', async () => {
  await forgetTabsAndTiles();
  const session = (await peer.api('POST', '/api/sessions')).value.session;
  const page = await browser.context.newPage();
  await openWorkspace(page);
  const entry = `[data-device="peer"] .remote-session[data-session="${session}"]`;
  await page.click(`[data-device="peer"] li:has(.remote-session[data-session="${session}"]) [data-act="rename"]`);
  await page.fill('[data-device="peer"] input.remote-name', '  deploy box  ');
  await page.press('[data-device="peer"] input.remote-name', 'Enter');
  await page.waitForSelector(`${entry}:has-text("deploy box")`);
  assert.equal((await service.api('GET', '/api/session-labels')).value[`peer/${session}`], 'deploy box');

  // Another browser shows the name in the list and in the tile's head.
  const other = await startBrowser(service.root);
  try {
    const elsewhere = await other.context.newPage();
    await openWorkspace(elsewhere);
    await elsewhere.click(`${entry}:has-text("deploy box")`);
    await elsewhere.waitForSelector('.tile.focused .tile-title:has-text("deploy box · Peer box")');
    assert.deepEqual(other.problems, []);
  } finally {
    await other.context.close();
  }

  // Stop asks first: declined, the session lives on; confirmed from the tile's head, it ends.
  await page.click(entry);
  await page.waitForSelector('.tile.focused .tile-title:has-text("deploy box · Peer box")');
  await waitForLine(page, prompt);
  const listed = async () => (await peer.api('GET', '/api/sessions')).value.sessions.some((item) => item.session === session);
  page.once('dialog', (dialog) => dialog.dismiss());
  await page.click('.tile.focused [data-act="stop"]');
  assert.equal(await listed(), true);
  const asked = new Promise((resolve) => page.once('dialog', (dialog) => { resolve(dialog.message()); dialog.accept(); }));
  await page.click('.tile.focused [data-act="stop"]');
  assert.match(await asked, /^Stop "deploy box" on Peer box\?/);
  await page.waitForSelector('#status-text:has-text("Stopped deploy box")');
  // The tile's long read of output, in flight as the keeper went, is refused: the browser logs
  // it, and the page, whose tile is gone, leaves it.
  const refused = () => browser.problems.filter((line) => line.includes(`/api/devices/peer/sessions/${session}`) &&
                                                           line.includes('status of 400'));
  assert.equal(await listed(), false);
  await page.waitForSelector(`${entry}`, { state: 'detached' });
  assert.equal(await page.locator('.tile .tile-title:has-text("deploy box")').count(), 0);

  // Stopped from the list, a second one ends too.
  const next = (await peer.api('POST', '/api/sessions')).value.session;
  const nextEntry = `[data-device="peer"] li:has(.remote-session[data-session="${next}"])`;
  page.once('dialog', (dialog) => dialog.accept());
  await page.click(`${nextEntry} [data-act="stop"]`);
  await page.waitForSelector(`${nextEntry}`, { state: 'detached' });
  assert.equal((await peer.api('GET', '/api/sessions')).value.sessions.some((item) => item.session === next), false);
  await page.close();
  for (const line of refused()) browser.problems.splice(browser.problems.indexOf(line), 1);
  assert.deepEqual(browser.problems, []);
});

test('an external host: a session streams live, typing waits for control, control is refused while another view holds it, and a stop asks first', async () => {
  await forgetTabsAndTiles();
  const page = await browser.context.newPage();
  await openWorkspace(page);
  await page.waitForSelector('[data-host="external-lab"].connected .state:has-text("answers")');
  await page.click(`[data-host="external-lab"] .remote-session[data-session="${BUILD}"]`);
  await page.waitForSelector('.tile.focused .tile-title:has-text("build · Lab host")');
  await until(async () => Number(await fake.ask('streams')) === 1, 'the stream is open');
  await fake.ask('send from the host');
  await waitForLine(page, (line) => line.includes('from the host'));
  await page.waitForSelector('.tile.focused .tile-remote:has-text("stream · observing")');

  // The first key asks for control; the keys go once it is granted.
  await page.click('.tile.focused .xterm');
  await page.keyboard.type('first');
  await page.waitForSelector('.tile.focused .tile-remote:has-text("typing: you")');
  await until(async () => (await fake.received()) === 'first', 'the host got the keys');
  await waitForLine(page, (line) => line.includes('from the hostfirst'));

  // A second view is refused control while the first holds it, and may take it over.
  const second = await browser.context.newPage();
  await openWorkspace(second);
  // It opens where the workspace was shown last: this very session.
  await second.waitForSelector('.tile.focused .tile-title:has-text("build · Lab host")');
  await until(async () => Number(await fake.ask('streams')) === 2, 'the second stream is open');
  await second.click('.tile.focused .xterm');
  await second.keyboard.type('zz');
  await second.waitForSelector('.tile.focused .notice:has-text("Typing stopped: another view is typing in this session; take over to type here")');
  assert.equal(await fake.received(), 'first');
  await second.click('.tile.focused [data-act="take-control"]');
  await second.waitForSelector('.tile.focused .tile-remote:has-text("typing: you")');
  await second.click('.tile.focused .xterm');
  await second.keyboard.type('2nd');
  await until(async () => (await fake.received()) === 'first2nd', 'the host got the second view\'s keys');
  // The first view has lost control: its keys are dropped, and it says so.
  await page.click('.tile.focused .xterm');
  await page.keyboard.type('x');
  await page.waitForSelector('.tile.focused .notice:has-text("Typing stopped: observing: take control to type into this session")');
  await second.close();
  // Its control went with it; the first view takes it back.
  await page.click('.tile.focused [data-act="take-control"]');
  await page.waitForSelector('.tile.focused .tile-remote:has-text("typing: you")');
  await page.click('.tile.focused .xterm');
  await page.keyboard.type('y');
  await until(async () => (await fake.received()) === 'first2ndy', 'the host got the keys again');

  // A stop asks first; declined, nothing is sent; confirmed, its outcome is shown.
  const deletes = async () => JSON.parse(await fake.ask('requests')).filter((request) => request.method === 'DELETE');
  page.once('dialog', (dialog) => dialog.dismiss());
  await page.click(`[data-host="external-lab"] li:has([data-session="${LOGS}"]) [data-act="stop"]`);
  const asked = new Promise((resolve) => page.once('dialog', (dialog) => { resolve(dialog.message()); dialog.accept(); }));
  await page.click(`[data-host="external-lab"] li:has([data-session="${LOGS}"]) [data-act="stop"]`);
  assert.match(await asked, /^Stop "logs" on Lab host\?/);
  await page.waitForSelector(`[data-host="external-lab"] .remote-outcome.stopped:has-text("Stopped logs (exited)")`);
  assert.deepEqual((await deletes()).map((request) => request.target), [`/sessions/${LOGS}?actor=qel-terminal`]);

  // After a reload the tile streams again.
  await openWorkspace(page);
  await page.waitForSelector('.tile .tile-title:has-text("build · Lab host")');
  await page.waitForSelector('.tile .tile-remote:has-text("stream · observing")');
  await until(async () => {
    await fake.ask('send again');
    return (await terminalLines(page, '.tile')).some((line) => line.includes('again'));
  }, 'the reloaded tile shows the host\'s output');
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('an external session whose stream is refused is followed through a poll view, which gives control back as its tile or its page goes', async () => {
  await forgetTabsAndTiles();
  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    const Real = window.WebSocket;
    window.WebSocket = class extends Real {
      constructor(url, protocols) {
        if (String(url).includes('/api/external/')) throw new DOMException('refused by the test', 'SecurityError');
        super(url, protocols);
      }
    };
  });
  const before = (await fake.received()).length;
  // The page opens the session and types into it (through a poll view or the stream), and the
  // host gets the keys: `sent` is all it got from this test's views.
  const typeInto = async (view, how, keys, sent) => {
    await openWorkspace(view);
    await view.click(`[data-host="external-lab"] .remote-session[data-session="${BUILD}"]`);
    await view.waitForSelector(`.tile.focused .tile-remote:has-text("${how}")`);
    await view.click('.tile.focused .xterm');
    await view.keyboard.type(keys);
    await view.waitForSelector('.tile.focused .tile-remote:has-text("typing: you")');
    await until(async () => (await fake.received()).slice(before) === sent, `the host got ${sent}`);
  };
  // Control is free again (the views before it gave it up as they closed): it is granted.
  await typeInto(page, 'poll view', 'polled', 'polled');
  await waitForLine(page, (line) => line.includes('polled'));

  // Closing the tile gives control back: another view's first key is let through.
  await page.click('.tile.focused [data-act="close"]');
  const other = await browser.context.newPage();
  await typeInto(other, 'stream · observing', 'k', 'polledk');
  await other.close();

  // So does leaving the page while its poll view holds control.
  await typeInto(page, 'poll view', 'p', 'polledkp');
  await page.goto('about:blank');
  const last = await browser.context.newPage();
  await typeInto(last, 'stream · observing', 'm', 'polledkpm');
  await last.close();
  await page.close();
  assert.deepEqual(browser.problems, []);
});

test('a device that hangs holds back no other: the one that answers shows its sessions meanwhile', async () => {
  let open = 0;
  const hang = createServer((socket) => {
    open += 1;
    socket.on('error', () => {});
    socket.on('close', () => { open -= 1; });
  });
  await new Promise((resolve) => hang.listen(0, '127.0.0.1', resolve));
  const second = await startService({
    prepare(stateDir) {
      writeFileSync(join(stateDir, 'devices.json'), JSON.stringify({
        schema: 'qel.devices.v1',
        devices: [{ id: 'stuck', name: 'Stuck box', kind: 'server', url: `http://127.0.0.1:${hang.address().port}`,
                    capability: 'ab'.repeat(32) },
                  { id: 'peer', name: 'Peer box', kind: 'laptop', url: peer.origin, capability: peer.capability }],
      }), { mode: 0o600 });
    },
  });
  const page = await browser.context.newPage();
  await page.goto(second.url);
  await page.waitForSelector('[data-device="peer"] .state:text-is("answers")');
  await page.waitForSelector('[data-device="stuck"] .state:text-is("offline: Device unreachable")');
  // A session made on the peer shows while the service still waits on the device that hangs.
  const made = (await peer.api('POST', '/api/sessions')).value.session;
  await page.waitForSelector(`[data-device="peer"] [data-session="${made}"]`);
  assert.ok(open > 0, 'the session showed only once the device that hangs had been given up');
  await page.close();
  await second.stop();
  hang.close();
  await peer.api('POST', `/api/sessions/${made}`, { type: 'stop' });
  // The device that hangs is unreachable each time it is asked.
  const unreachable = browser.problems.filter((line) => line.includes('/api/devices/stuck/sessions') && line.includes('502'));
  for (const line of unreachable) browser.problems.splice(browser.problems.indexOf(line), 1);
  assert.deepEqual(browser.problems, []);
});

test('the code tile reads the host of a paired device that answers, where this machine has no reads', async () => {
  await forgetTabsAndTiles();
  const page = await browser.context.newPage();
  await openWorkspace(page);
  await page.click('[data-section="code"]:not([hidden]) [data-act="open-code"]');
  await page.waitForSelector('select[name="code-source"] option[value="peer"]:has-text("Peer box")', { state: 'attached' });
  await page.selectOption('select[name="code-source"]', 'peer');
  await page.fill('input[name="code-path"]', 'src/app.c');
  await page.click('[data-act="read-code"]');
  await page.waitForSelector('[data-role="code-output"] pre:has-text("peer code")');
  assert.match(await page.textContent('[data-role="code-message"]'), /^Code of Peer box: \d+ bytes$/);
  assert.ok(daemonAsked.includes('GET /code?path=src%2Fapp.c HTTP/1.1'), daemonAsked.join('\n'));
  await page.close();
  assert.deepEqual(browser.problems, []);
});
