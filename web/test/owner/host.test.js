// Host reads and the iTerm bridge in the page, against the real service with a stand-in for the
// host-read socket's daemon and for the bridge script; and a service without them, where the
// page offers neither and shows no error.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serviceGroup, openWorkspace } from '../browser/harness.js';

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

// The daemon behind the host-read socket: code as JSON naming the request it was given, and a
// recording in a range.
function startDaemon(path) {
  daemon = createServer((socket) => {
    let head = '';
    socket.on('data', (chunk) => {
      head += chunk;
      if (!head.includes('\r\n\r\n')) return;
      const line = head.split('\r\n')[0];
      asked.push(head);
      const voice = line.startsWith('GET /voice');
      const body = voice ? Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(40)])
        : Buffer.from(JSON.stringify({ request: line, lines: ['int main(void)'] }));
      const headers = voice ? 'HTTP/1.1 206 Partial Content\r\nContent-Type: audio/wav\r\nContent-Range: bytes 0-43/44\r\n'
        : 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n';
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
  await page.fill('input[name="voice-id"]', 'v1');
  await page.click('[data-act="read-voice"]');
  await page.waitForSelector('[data-role="voice-player"]');
  assert.match(await page.textContent('[data-role="code-message"]'), /Voice: part of 44 bytes/);
  assert.ok(asked.some((head) => head.startsWith('GET /voice?id=v1 HTTP/1.1') && head.includes('Range: bytes=0-')));

  await page.click('[data-iterm="w1t1"]');
  await page.waitForSelector('[data-role="iterm-screen"]:has-text("iterm screen of w1t1")');
  await page.fill('input[name="iterm-input"]', 'make all');
  await page.click('[data-act="iterm-send"]');
  await page.waitForSelector('[data-role="iterm-screen"]:has-text("make all")');
  assert.equal(await page.inputValue('input[name="iterm-input"]'), '');
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});

test('a service without host reads or a bridge: neither is offered, and nothing is shown as wrong', async () => {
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
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});
