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

export async function startService() {
  const desktop = env('QEL_DESKTOP');
  const terminal = env('QEL_TERMINAL');
  const root = mkdtempSync(join(tmpdir(), 'qel-web-test-'));
  const stateDir = join(root, 'state');
  const home = join(root, 'home');
  mkdirSync(stateDir, { mode: 0o700 });
  chmodSync(stateDir, 0o700);
  mkdirSync(home, { mode: 0o700 });
  const child = spawn(desktop, ['--assets', env('QEL_ASSETS'), '--session-binary', terminal,
                                '--state-dir', stateDir, '--disable-vault'], {
    env: { ...process.env, HOME: home, SHELL: '/bin/bash', TERM: 'xterm-256color' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address line; stderr: ${stderr}`)), 60000);
    child.once('exit', (code) => reject(new Error(`service exited ${code}: ${stderr}`)));
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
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
    async stop() {
      child.kill('SIGTERM');
      for (const name of readdirSync(stateDir)) {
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

export async function startBrowser(root) {
  const { chromium } = playwright();
  const profile = mkdtempSync(join(root, 'chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const problems = [];
  const watch = (page) => {
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      const resource = message.location()?.url || page.url();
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
