// Starts the real desktop service with real keepers in a private temporary state directory,
// and Debian's chromium through playwright-core; collects every console error and
// content-policy violation of every page; cleans everything up, keepers included.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run this test through ctest`);
  return value;
};

// `options`: {args: more options of the service, env: more environment (outside programs'
// stand-ins, their homes), prepare(stateDir): runs before it starts (to write its devices.json,
// for instance), vault: true to open the owner vault (its key in a file under the private HOME)
// rather than start with --disable-vault, shared: the state directory of another service (whose
// sessions it leaves alone), with args such as '--attach-only'}.
export async function startService({ env: extra = {}, args = [], prepare, vault = false, shared = null } = {}) {
  const desktop = env('QEL_DESKTOP');
  const terminal = env('QEL_TERMINAL');
  const root = mkdtempSync(join(tmpdir(), 'qel-web-test-'));
  const stateDir = shared ?? join(root, 'state');
  const home = join(root, 'home');
  if (!shared) {
    mkdirSync(stateDir, { mode: 0o700 });
    chmodSync(stateDir, 0o700);
  }
  mkdirSync(home, { mode: 0o700 });
  await prepare?.(stateDir);
  let child;
  let stderr = '';
  const launch = (options) => new Promise((resolve, reject) => {
    child = spawn(desktop, ['--assets', env('QEL_ASSETS'), '--session-binary', terminal,
                            '--state-dir', stateDir, ...(vault ? [] : ['--disable-vault']), ...options], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
             QEL_VAULT_KEY_STORE: 'file', SHELL: '/bin/bash', TERM: 'xterm-256color', ...extra },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => reject(new Error(`no address line; stderr: ${stderr}`)), 60000);
    child.once('exit', (code) => reject(new Error(`service exited ${code}: ${stderr}`)));
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  const url = await launch(args);
  const parsed = new URL(url);
  const service = {
    url, root, stateDir, home, origin: parsed.origin, capability: parsed.hash.slice(1),
    async api(method, path, body) {
      const response = await fetch(`${parsed.origin}${path}`, {
        method,
        headers: { Authorization: `Bearer ${parsed.hash.slice(1)}`,
                   ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await response.text();
      try {
        return { status: response.status, value: JSON.parse(text) };
      } catch {
        return { status: response.status, text };
      }
    },
    // The service alone ends (its sessions live on), and starts again at its address, with
    // these options in place of the first ones.
    async halt() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    },
    async resume(options = args) {
      const again = await launch(options);
      if (again !== url) throw new Error(`the service came back at ${again}, not ${url}`);
    },
    async stop() {
      child.kill('SIGTERM');
      for (const name of shared ? [] : readdirSync(stateDir)) {
        const match = /^([0-9a-f]{32})\.sock$/.exec(name);
        if (!match) continue;
        try {
          execFileSync(terminal, ['--state-dir', stateDir, 'stop', match[1]], { stdio: 'ignore', timeout: 60000 });
        } catch {
          // already gone
        }
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  return service;
}

// playwright-core comes from the build's own npm folder (or this folder's, for a local run).
function playwright() {
  const base = process.env.QEL_WEB_MODULES ? `${process.env.QEL_WEB_MODULES}/` : import.meta.url;
  return createRequire(base)('playwright-core');
}

// Answers the page expects, which the browser logs all the same: the page asks whether this
// service transcribes speech, reads its host's code (and each paired device its host's) and runs
// an iTerm bridge, and a service
// without them says so with these statuses; and where two pages change the tiles at once, the
// layout store answers the one that is behind with a 409 and the newer document, to which that
// page applies its change again.
const PROBES = { '/api/speech': [503], '/api/code/context': [403, 404, 503], '/api/iterm': [503],
                 '/api/workspace-layout': [409] };

function expectedProbe(resource, base, text) {
  // A paired device's host reads are asked for as this service's are.
  const path = new URL(resource, base).pathname.replace(/^\/api\/devices\/[^/]+\/code\/context$/, '/api/code/context');
  const statuses = PROBES[path] || [];
  return text.startsWith('Failed to load resource') && statuses.some((status) => text.includes(`status of ${status}`));
}

// `args`: more Chromium switches (a fake microphone, say).
export async function startBrowser(root, args = []) {
  const { chromium } = playwright();
  const profile = mkdtempSync(join(root, 'chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run', ...args],
  });
  const problems = [];
  const watch = (page) => {
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      const resource = message.location()?.url || page.url();
      if (expectedProbe(resource, page.url(), message.text())) return;
      problems.push(`${resource}: console error: ${message.text()}`);
    });
    page.on('pageerror', (error) => problems.push(`${page.url()}: ${error.message}`));
  };
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`content policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  context.on('page', watch);
  for (const page of context.pages()) watch(page);
  return { context, problems };
}

// Text of a tile's terminal rows, one string per row.
export async function terminalLines(page, selector = '.tile.focused') {
  return page.$$eval(`${selector} .xterm-rows > div`, (rows) => rows.map((row) => row.textContent));
}

export async function waitForLine(page, predicate, selector = '.tile.focused', timeout = 60000) {
  const deadline = Date.now() + timeout;
  let lines = [];
  while (Date.now() < deadline) {
    lines = await terminalLines(page, selector).catch(() => []);
    if (lines.some(predicate)) return lines;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`terminal never showed the expected line; it shows:\n${lines.join('\n')}`);
}

// Waits for `read()` (which may return a promise) to give something, and returns it.
export async function until(read, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await read();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('what the test waited for never came');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Services that one test file starts one after another, with one browser for them all (started
// with the first service, with the Chromium switches `args`); `stop` ends them all.
export function serviceGroup(args = []) {
  const group = {
    services: [],
    browser: null,
    async start(options) {
      const service = await startService(options);
      group.services.push(service);
      if (!group.browser) group.browser = await startBrowser(service.root, args);
      return service;
    },
    async stop() {
      await group.browser?.context.close();
      for (const service of group.services) await service.stop();
    },
  };
  return group;
}

// Takes out of `problems` the `count` console lines of refusals a test asked for on purpose (the
// browser logs every reply that is not a success); fails when there are not exactly that many.
export function takeRefusals(problems, path, status, count = 1) {
  const found = problems.filter((line) => line.includes(path) && line.includes(String(status)));
  if (found.length !== count) {
    throw new Error(`expected ${count} logged ${status} of ${path}, got:\n${problems.join('\n')}`);
  }
  for (const line of found) problems.splice(problems.indexOf(line), 1);
}

// A fresh load of the printed address (a bare change of fragment would not reload the page).
export async function openWorkspace(page, url) {
  await page.goto('about:blank');
  await page.goto(url);
  await page.waitForSelector('#app:not([hidden])');
  await page.waitForSelector('#session-list');
}

// What the page keeps in its storages, as one text.
export async function storedText(page) {
  return page.evaluate(() => JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)]));
}

export function percentile(samples, fraction) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)];
}

// The geometry the session's terminal has now: that of the newest frame of its output.
export async function lastGeometry(service, session) {
  const read = async (after) => {
    const reply = await service.api('POST', `/api/sessions/${session}`, { type: 'read_frames', after, max_bytes: null });
    if (reply.status !== 200 || !Array.isArray(reply.value?.frames)) throw new Error(JSON.stringify(reply));
    return reply.value.frames[reply.value.frames.length - 1];
  };
  let frame = await read(0);
  for (;;) {
    const newest = await read(frame.next);
    if (newest.next === frame.next) return { cols: newest.cols, rows: newest.rows };
    frame = newest;
  }
}
