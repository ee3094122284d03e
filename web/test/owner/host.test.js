// Host reads and the iTerm bridge in the page, against the real service with a stand-in for the
// host-read socket's daemon and for the bridge script; and a service without them, where the
// page offers neither and shows no error.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { writeFileSync, readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serviceGroup, openWorkspace, takeRefusals } from '../browser/harness.js';

const group = serviceGroup();
let daemon;
const folder = mkdtempSync(join(tmpdir(), 'qel-host-'));
const asked = [];

after(async () => {
  await group.stop();
  daemon?.close();
  rmSync(folder, { recursive: true, force: true });
});
const start = (options) => group.start(options);

// A recording of 3 MiB: a canonical WAV (16 kHz mono) of a tone, longer than one reply may be.
const recording = Buffer.alloc(3 * 1048576);
recording.write('RIFF', 0);
recording.writeUInt32LE(recording.length - 8, 4);
recording.write('WAVEfmt ', 8);
recording.writeUInt32LE(16, 16);
recording.writeUInt16LE(1, 20);
recording.writeUInt16LE(1, 22);
recording.writeUInt32LE(16000, 24);
recording.writeUInt32LE(32000, 28);
recording.writeUInt16LE(2, 32);
recording.writeUInt16LE(16, 34);
recording.write('data', 36);
recording.writeUInt32LE(recording.length - 44, 40);
for (let offset = 44; offset < recording.length; offset += 2) {
  recording.writeInt16LE(Math.round(Math.sin(offset * Math.PI / 40) * 8000), offset);
}

// The daemon behind the host-read socket: code as JSON naming the request it was given, and the
// recording in the range asked for.
function startDaemon(path) {
  daemon = createServer((socket) => {
    let head = '';
    socket.on('data', (chunk) => {
      head += chunk;
      if (!head.includes('\r\n\r\n')) return;
      const line = head.split('\r\n')[0];
      asked.push(head);
      let headers = 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n';
      let body = Buffer.from(JSON.stringify({ request: line, lines: ['int main(void)'] }));
      if (line.startsWith('GET /voice')) {
        const [, first, last] = /\r\nRange: bytes=(\d+)-(\d*)\r\n/.exec(head);
        const end = Math.min(recording.length - 1, last ? Number(last) : recording.length - 1);
        body = recording.subarray(Number(first), end + 1);
        headers = `HTTP/1.1 206 Partial Content\r\nContent-Type: audio/wav\r\nAccept-Ranges: bytes\r\n` +
          `Content-Range: bytes ${first}-${end}/${recording.length}\r\n`;
      }
      socket.end(Buffer.concat([Buffer.from(`${headers}Content-Length: ${body.length}\r\n\r\n`), body]));
    });
  });
  return new Promise((resolve) => daemon.listen(path, resolve));
}

test('code, context and voice reads of the host, and an iTerm session\'s screen and input', async () => {
  const socket = join(folder, 'host-read.sock');
  await startDaemon(socket);
  const bridge = join(folder, 'bridge.py');
  writeFileSync(bridge, `import json, sys
typed = []
for line in sys.stdin:
    request = json.loads(line)
    if request["action"] == "list":
        reply = [{"id": "w1t1", "title": "build window"}]
    elif request["action"] == "screen":
        reply = {"text": "iterm screen of " + request["id"] + "\\n" + "".join(typed)}
    else:
        typed.append(request["text"])
        reply = {"ok": True}
    print(json.dumps(reply), flush=True)
`);
  const service = await start({ args: ['--host-read-socket', socket, '--iterm-python', '/usr/bin/python3',
                                       '--iterm-bridge', bridge] });
  const page = await group.browser.context.newPage();
  await openWorkspace(page, service.url);
  await page.click('[data-section="code"]:not([hidden]) [data-act="open-code"]');
  await page.fill('input[name="code-room"]', 'r1');
  await page.fill('input[name="code-path"]', 'src/main.c');
  await page.click('[data-act="read-code"]');
  await page.waitForSelector('[data-role="code-output"] pre:has-text("int main(void)")');
  assert.match(await page.textContent('[data-role="code-output"]'), /GET \/code\?room=r1&path=src%2Fmain\.c HTTP\/1\.1/);
  // A recording longer than one reply is read in pieces, whole, and plays.
  await page.fill('input[name="voice-id"]', 'v1');
  await page.click('[data-act="read-voice"]');
  await page.waitForSelector('[data-role="voice-player"]');
  assert.equal(await page.textContent('[data-role="code-message"]'), `Voice: ${recording.length} bytes`);
  assert.deepEqual(asked.filter((head) => head.startsWith('GET /voice?id=v1 HTTP/1.1'))
    .map((head) => /Range: (.*)\r\n/.exec(head)[1]), ['bytes=0-1048575', 'bytes=1048576-2097151', 'bytes=2097152-3145727']);
  const duration = await page.$eval('[data-role="voice-player"]', async (player) => {
    player.muted = true;
    await player.play();
    await new Promise((resolve) => {
      const check = () => (player.currentTime > 0 ? resolve() : player.addEventListener('timeupdate', check, { once: true }));
      check();
    });
    player.pause();
    return Math.round(player.duration);
  });
  assert.equal(duration, Math.round((recording.length - 44) / 32000));

  await page.click('[data-iterm="w1t1"]');
  await page.waitForSelector('[data-role="iterm-screen"]:has-text("iterm screen of w1t1")');
  await page.fill('input[name="iterm-input"]', 'make all');
  await page.click('[data-act="iterm-send"]');
  await page.waitForSelector('[data-role="iterm-screen"]:has-text("make all")');
  assert.equal(await page.inputValue('input[name="iterm-input"]'), '');
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});

test('a bare service: no host reads or bridge offered, each section that needs something says what, nothing shown as wrong', async () => {
  const service = await start();
  const page = await group.browser.context.newPage();
  await openWorkspace(page, service.url);
  await page.waitForSelector('[data-section="vault"]');
  // Once the page has both answers.
  await page.waitForFunction(() => performance.getEntriesByType('resource')
    .filter((entry) => /\/api\/(code\/context|iterm)$/.test(entry.name)).length === 2);
  assert.equal(await page.isHidden('[data-section="code"]'), true);
  assert.equal(await page.isHidden('[data-section="iterm"]'), true);
  assert.equal(await page.textContent('#status-text'), '');

  // No speech engine, no paired device, no external host, no owner seat: each section names the
  // file or the program it needs and the README's section that tells how.
  await page.click('[data-section="rooms"] .side-heading');
  const readme = readFileSync(new URL('../../../README.md', import.meta.url), 'utf8');
  for (const [section, needs, names] of [
    ['speech', 'speech', /Local speech is not installed on this computer \(whisper-cli and the large-v3 model\)\.[^]*whisper-cli/],
    ['devices', 'devices', /No paired devices[^]*devices\.json/],
    ['external-hosts', 'hosts', /No external hosts[^]*external-hosts\.json/],
    ['rooms', 'rooms', /No owner Brannic seat configured on this device[^]*config\.json/],
  ]) {
    const line = await page.textContent(`[data-section="${section}"]:not([hidden]) [data-needs="${needs}"]`);
    assert.match(await page.textContent(`[data-section="${section}"]`), names);
    const heading = /README, “(.+)”/.exec(line)[1];
    assert.ok(readme.includes(`\n### ${heading}\n`), `README has no section "${heading}"`);
  }
  assert.equal(await page.locator('#sidebar .error, #sidebar [role="alert"]').count(), 0);
  await page.close();
  takeRefusals(group.browser.problems, '/api/brannic/rooms', 502);
  takeRefusals(group.browser.problems, '/api/brannic/waiting', 502);
  assert.deepEqual(group.browser.problems, []);
});
