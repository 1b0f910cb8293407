// One WebDriver session on a freshly started marlune window.
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { appendFileSync, readFileSync, existsSync, mkdirSync } from 'node:fs';
import assert from 'node:assert/strict';

export const work = process.env.E2E_WORK;
export const home = `${work}/home`;

// Every app started, in order: its own stderr file and the file holding its
// process id, so that a test that runs out of time can show what the app
// said last and stop it even when the WebDriver session never came up.
const launched = [];

// `env` changes the app's environment for this session only (a test's own
// HOME, a PATH with a stand-in tool); the driver's environment stays as it is.
export async function openApp({ env } = {}) {
  const extra = Object.entries(env ?? {}).map(([k, v]) => `${k}=${v}`);
  const dir = `${work}/apps/${launched.length + 1}`;
  mkdirSync(dir, { recursive: true });
  const files = { stderr: `${dir}/stderr.log`, pid: `${dir}/pid` };
  launched.push(files);
  // A small shell records the pid and sends stderr to the app's own file,
  // then becomes the app (exec keeps the pid).
  const browser = {
    binary: '/bin/sh',
    args: ['-c', 'printf %s $$ >"$1"; log=$2; shift 2; exec "$@" 2>>"$log"', 'marlune-e2e',
      files.pid, files.stderr, '/usr/bin/env', ...extra, process.env.MARLUNE_BIN, '--automation'],
  };
  const caps = new Capabilities({ 'webkitgtk:browserOptions': browser });
  const driver = await WebDriver.createSession(new Executor(new HttpClient(process.env.WD_URL)), caps);
  await driver.manage().setTimeouts({ script: 15000, pageLoad: 15000, implicit: 0 });
  const app = {
    driver,
    env: env ?? {},
    // Runs an async function body in the page; resolves with {ok} or {err}.
    async page(body, ...args) {
      const script = `const done = arguments[arguments.length - 1];
        const args = Array.prototype.slice.call(arguments, 0, -1);
        (async (...args) => { ${body} })(...args).then(
          (v) => done({ ok: v === undefined ? null : v }),
          (e) => done({ err: typeof e === 'string' ? e : 'non-string rejection: ' + String(e), type: typeof e }));`;
      return driver.executeAsyncScript(script, ...args);
    },
    async invoke(cmd, args) {
      return app.page('return await window.__MARLUNE__.core.invoke(args[0], args[1]);', cmd, args ?? {});
    },
    async mounted() {
      await driver.wait(async () => driver.executeScript(
        'const r = document.getElementById("root"); return !!(r && r.children.length > 0);'), 15000);
    },
    close: () => driver.quit(),
  };
  await app.mounted();
  return app;
}

// How many apps were started so far: the mark for stderrTail and killAppsSince.
export const appCount = () => launched.length;

// The last `lines` lines of stderr of each app started since `mark`.
export function stderrTail(mark, lines = 30) {
  const apps = launched.slice(mark);
  if (!apps.length) return '(no app was started)';
  return apps.map((files, i) => {
    const text = existsSync(files.stderr) ? readFileSync(files.stderr, 'utf8') : '';
    const tail = text.split('\n').filter(Boolean).slice(-lines);
    const head = `app ${mark + i + 1}, last ${tail.length} lines of stderr:`;
    return [head, ...(tail.length ? tail : ['(nothing written)'])].join('\n');
  }).join('\n');
}

// Kills every app started since `mark` that still runs.
export function killAppsSince(mark) {
  for (const files of launched.slice(mark)) {
    const pid = existsSync(files.pid) ? Number(readFileSync(files.pid, 'utf8')) : 0;
    if (pid > 0) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
}

export function answerPickers(...lines) {
  appendFileSync(process.env.MARLUNE_PICKER_ANSWERS, lines.map((l) => l + '\n').join(''));
}

export function openLog() {
  const f = process.env.MARLUNE_OPEN_LOG;
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
}

export { assert };
