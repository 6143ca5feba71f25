// What the browser tests share: their command line, Debian's Chromium driven by playwright-core,
// the service as a child process on a free port of the loopback, waits with one generous bound,
// axe-core, and numbered screenshots.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

// Generous bound for anything that waits on the service (a debug build with sanitizers, beside
// other tests).
export const WAIT = 60_000;

export function fail(message) {
  console.error(`browser test: ${message}`);
  process.exit(1);
}

// The test's options, each a string and each required: `--NAME VALUE`.
export function options(test, names) {
  const { values } = parseArgs({ options: Object.fromEntries(names.map((n) => [n, { type: 'string' }])) });
  const usage = `usage: node ${test} ${names.map((n) => `--${n} ${n === 'screenshots' ? 'DIR' : 'BIN'}`).join(' ')}`;
  for (const name of names) if (!values[name]) fail(`${usage} (--${name} missing)`);
  return values;
}

let chromium;
let AxeBuilder;
try {
  ({ chromium } = await import('playwright-core'));
  ({ AxeBuilder } = await import('@axe-core/playwright'));
} catch (e) {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
  fail(`playwright-core or @axe-core/playwright is not installed in ${root}/node_modules ` +
       `(${e.code ?? e.message}); run "scripts/setup test" or "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci" there`);
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  fail('no chromium on PATH (install Debian\'s chromium, or set CHROMIUM)');
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    chromiumSandbox: process.getuid?.() !== 0,
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, condition, bound = WAIT) {
  const end = Date.now() + bound;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// `text` as a value in a script of the stand-in generator: quoted, with \xHH for every byte
// that is not printable ASCII, a quote or a backslash.
export const scriptValue = (text) => '"' + Buffer.from(text, 'utf8').reduce((s, b) => {
  if (b === 0x22 || b === 0x5c || b < 0x20 || b > 0x7e) return s + `\\x${b.toString(16).padStart(2, '0')}`;
  return s + String.fromCharCode(b);
}, '') + '"';

// The service as a child process listening on `port`, its log kept for a failure report.
// `died` rejects when it ends before `stopping` is set, so that waits raced with it end at
// once; it never settles otherwise.
export async function startService(binary, args, port) {
  const child = spawn(binary, ['-p', String(port), ...args], { stdio: ['ignore', 'inherit', 'pipe'] });
  const service = { child, log: '', exit: null, stopping: false };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { service.log += text; });
  service.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    service.exit = { code, signal };
    resolve(service.exit);
  }));
  service.died = service.exited.then((exit) => {
    if (!service.stopping) throw new Error(`the service ended unasked: ${JSON.stringify(exit)}`);
    return new Promise(() => {});
  });
  service.died.catch(() => {});
  await waitFor('the service to listen', async () => {
    if (service.exit) throw new Error(`the service ended at start: ${JSON.stringify(service.exit)}`);
    return new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
  });
  return service;
}

// Fails on every rule violation of impact "serious" or "critical" in the page as it is now.
export async function accessible(page, state) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  const bad = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(bad, [], `accessibility of ${state}`);
}

// Numbered full-page screenshots in `dir`, emptied of earlier ones first.
export function screenshots(dir) {
  fs.mkdirSync(dir, { recursive: true });
  for (const old of fs.readdirSync(dir)) {
    if (old.endsWith('.png')) fs.rmSync(path.join(dir, old));
  }
  let shots = 0;
  return async (page, name) => {
    const file = path.join(dir, `${String(++shots).padStart(2, '0')}-${name}.png`);
    await page.screenshot({ path: file, fullPage: true });
  };
}

// Runs a browser test's `body`. `run` holds the run's files (`tmp`), where its screenshots go
// (`screenshots`, `shoot`) and, as the body makes them, its `service`, `browser` and `page`.
// Passed, the run's files go; failed, the error is reported with the page's status line and
// debug log (where it has them), a screenshot and the service's log, and the files are kept.
// Either way no browser and no service is left running.
export async function runBrowserTest(run, body) {
  try {
    await body();
    await run.browser?.close();
    fs.rmSync(run.tmp, { recursive: true, force: true });
    console.log(`browser test: passed; screenshots in ${run.screenshots}`);
  } catch (e) {
    console.error(e);
    if (run.page) {
      try {
        for (const [id, what] of [['status', 'status line'], ['debug-log', 'debug log of the page']]) {
          const shown = run.page.locator(`#${id}`);
          if (await shown.count()) console.error(`${what}: ${JSON.stringify(await shown.textContent())}`);
        }
        await run.shoot(run.page, 'failure');
      } catch {}
    }
    if (run.service) console.error(`--- service log ---\n${run.service.log}--- end of service log ---`);
    console.error(`files of the run kept in ${run.tmp}`);
    process.exitCode = 1;
  } finally {
    await run.browser?.close().catch(() => {});
    if (run.service && !run.service.exit) run.service.child.kill('SIGKILL');
  }
}
