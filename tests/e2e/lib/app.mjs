// One WebDriver session on a freshly started marlune window.
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { appendFileSync, readFileSync, existsSync } from 'node:fs';
import assert from 'node:assert/strict';

export const work = process.env.E2E_WORK;
export const home = `${work}/home`;

// `env` changes the app's environment for this session only (a test's own
// HOME, a PATH with a stand-in tool); the driver's environment stays as it is.
export async function openApp({ env } = {}) {
  const extra = Object.entries(env ?? {}).map(([k, v]) => `${k}=${v}`);
  const browser = extra.length
    ? { binary: '/usr/bin/env', args: [...extra, process.env.MARLUNE_BIN, '--automation'] }
    : { binary: process.env.MARLUNE_BIN, args: ['--automation'] };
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

export function answerPickers(...lines) {
  appendFileSync(process.env.MARLUNE_PICKER_ANSWERS, lines.map((l) => l + '\n').join(''));
}

export function openLog() {
  const f = process.env.MARLUNE_OPEN_LOG;
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
}

export { assert };
