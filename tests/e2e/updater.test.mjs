// Marlune's self-update in the real window, against a loopback release feed
// (tests/fakes/release_server.py) that serves a stand-in AppImage: a script
// that writes a marker file when it is started.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { By, Capabilities, Key, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { assert, openApp } from './lib/app.mjs';
import {
  click, expectAbsent, expectAttr, expectCount, expectFocus, expectPage, expectText, find, findAll, freshHome, goTo, homeOf, press,
  waitFor, where,
} from './lib/page.mjs';
import { bareMachine } from './lib/machine.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const serverScript = join(here, '..', 'fakes', 'release_server.py');
const PACKAGE = 'Marlune_2.0.0_amd64.AppImage';
const sha256 = (text) => createHash('sha256').update(text).digest('hex');

// Starts the feed for one test; it ends with the test's process.
function startFeed(root) {
  mkdirSync(root, { recursive: true });
  const child = spawn('python3', [serverScript, root], { stdio: ['ignore', 'pipe', 'inherit'] });
  child.unref();
  process.on('exit', () => child.kill('SIGKILL'));
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const port = Number(line.split(' ')[1]);
      resolve({ child, base: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGKILL') });
    });
    child.once('exit', (code) => reject(new Error(`feed server ended with ${code}`)));
  });
}

// Serves release 2.0.0 with the stand-in package. `published` is the text
// whose digest the feed announces (the package itself unless a test wants a
// mismatch). The body is sent slowly so the progress bar has time to move.
function publish(feed, root, marker, { published } = {}) {
  const pkg = `#!/bin/sh\necho started > '${marker}'\n` + `# ${'x'.repeat(300000)}\n`;
  writeFileSync(join(root, PACKAGE), pkg);
  const release = {
    tag_name: 'v2.0.0',
    name: 'Marlune 2.0.0',
    body: '# 新版本\n修复若干问题',
    assets: [{
      name: PACKAGE,
      browser_download_url: `${feed.base}/dl/${PACKAGE}`,
      size: pkg.length,
      digest: `sha256:${sha256(published ?? pkg)}`,
    }],
  };
  writeFileSync(join(root, 'routes.json'), JSON.stringify({
    '/repos/Vexlo/Marlune/releases/latest': { body: JSON.stringify(release) },
    [`/dl/${PACKAGE}`]: { file: PACKAGE, rate: 60000 },
  }));
}

function writeSettings(home, settings) {
  mkdirSync(`${home}/.brimhold`, { recursive: true, mode: 0o700 });
  writeFileSync(`${home}/.brimhold/marlune_config.json`, JSON.stringify(settings, null, 2));
}
const readSettings = (home) => JSON.parse(readFileSync(`${home}/.brimhold/marlune_config.json`, 'utf8'));

// A session whose app runs under a small shell that writes the app's exit
// status to `statusFile` once it ends.
async function openWrapped(env, statusFile) {
  const vars = Object.entries(env).map(([k, v]) => `${k}=${v}`);
  const caps = new Capabilities({
    'webkitgtk:browserOptions': {
      binary: '/bin/sh',
      args: ['-c', '"$@"; echo $? > "$0"', statusFile, '/usr/bin/env', ...vars, process.env.MARLUNE_BIN, '--automation'],
    },
  });
  const driver = await WebDriver.createSession(new Executor(new HttpClient(process.env.WD_URL)), caps);
  await driver.manage().setTimeouts({ script: 15000, pageLoad: 15000, implicit: 0 });
  await driver.wait(async () => driver.executeScript(
    'const r = document.getElementById("root"); return !!(r && r.children.length > 0);'), 15000);
  return driver;
}

// Resolves once the page has handled everything the back end had answered
// before this call, and has drawn the result: answers reach the page in
// order, so the continuations of earlier calls have run when this one's
// answer arrives; two frames later Vue has rendered what they changed.
async function pageSettled(driver) {
  const outcome = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__MARLUNE__.core.invoke('get_app_version', {}).then(
      () => requestAnimationFrame(() => requestAnimationFrame(() => done(true))),
      (e) => done(String(e)));`);
  assert.equal(outcome, true);
}

function updateMachine(tag) {
  const h = bareMachine(freshHome(tag));
  const root = `${h.home}.feed`;
  return { h, root, marker: `${h.home}.started` };
}

export const tests = [
  {
    name: 'updater: in mode auto the dialog opens after start, downloads with progress, starts the verified AppImage and Marlune exits 0',
    session: false,
    async run() {
      const { h, root, marker } = updateMachine('update-auto');
      const feed = await startFeed(root);
      const status = `${h.home}.exit`;
      let driver;
      try {
        publish(feed, root, marker);
        const started = Date.now();
        driver = await openWrapped({ ...h.env, MARLUNE_TEST_RELEASE_API: feed.base }, status);
        await find(driver, 'update-dialog', 20000);
        const opened = Date.now() - started;
        assert.ok(opened >= 4000, `the dialog opened after ${opened} ms`);
        // The progress bar moves: two different percentages on the way,
        // both seen before the download ends and the package starts.
        const seen = new Set();
        await expectPage(driver, 'the progress seen', async () => {
          const els = await findAll(driver, 'update-progress');
          const pct = els.length ? (await els[0].getAttribute('textContent')).match(/([\d.]+)%/)?.[1] : undefined;
          const begun = existsSync(marker);
          if (pct !== undefined && !begun) seen.add(pct);
          return { percentages: [...seen], started: begun };
        }, where('two percentages, or the package started', (r) => r.percentages.length >= 2 || r.started), 20000);
        assert.ok(seen.size >= 2, `progress seen before the package started: ${[...seen]}`);
        await waitFor(driver, 'the marker of the new version', () => existsSync(marker), 20000).catch((e) => {
          if (!existsSync(marker)) throw e;
        });
      } finally {
        if (driver) await driver.quit().catch(() => {});
        feed.stop();
      }
      assert.equal(readFileSync(marker, 'utf8').trim(), 'started');
      // The window went away on its own, through the normal exit path.
      // Polling here runs locally; the session itself has ended with the app.
      await waitFor(driver, 'the exit status', () => existsSync(status), 10000);
      assert.equal(readFileSync(status, 'utf8').trim(), '0');
    },
  },
  {
    name: 'updater: a package whose digest does not match is refused with its error shown, and nothing starts',
    session: false,
    async run() {
      const { h, root, marker } = updateMachine('update-refused');
      const feed = await startFeed(root);
      let driver;
      try {
        publish(feed, root, marker, { published: 'some other bytes' });
        driver = await openWrapped({ ...h.env, MARLUNE_TEST_RELEASE_API: feed.base }, `${h.home}.exit`);
        await find(driver, 'update-dialog', 20000);
        await expectText(driver, 'update-error', where('更新失败 with the digest mismatch',
          (t) => /更新失败/.test(t) && /更新包校验失败: SHA-256 不匹配/.test(t)), 30000);
        // The dialog opened by itself, and the buttons of the download it
        // ran are gone: focus is still inside it, never on the page's body.
        await expectFocus(driver, where('inside the update dialog', (f) => f.inside), 'update-dialog', 30000);
        // The install call has returned: a start would have happened inside
        // it, after a private copy was made and set executable. The updates
        // folder holds only the download, never made executable.
        const updates = `${h.home}/.brimhold/updates`;
        const left = await expectPage(driver, 'the files left in updates', () => readdirSync(updates), where('one file', (l) => l.length === 1));
        assert.equal(statSync(join(updates, left[0])).mode & 0o111, 0);
        await expectPage(driver, 'whether the new version started', () => existsSync(marker), false);
        // The app is still there.
        await expectCount(driver, 'update-dialog', 1);
      } finally {
        if (driver) await driver.quit().catch(() => {});
        feed.stop();
      }
    },
  },
  {
    name: 'updater: in mode prompt the dialog waits; a skipped version stays skipped after a restart, and the settings page says what each answer did',
    session: false,
    async run() {
      const { h, root, marker } = updateMachine('update-prompt');
      writeSettings(h.home, { mode: 'prompt', check_on_startup: true, last_check_time: null, skipped_version: null });
      const feed = await startFeed(root);
      let app;
      try {
        publish(feed, root, marker);
        const env = { ...h.env, MARLUNE_TEST_RELEASE_API: feed.base };
        app = await openApp({ env });
        await find(app.driver, 'update-dialog', 20000);
        // Waiting: once the dialog has finished mounting (its progress
        // subscription answered), no download has started and the choice
        // buttons are still offered.
        await pageSettled(app.driver);
        await expectAbsent(app.driver, 'update-progress');
        await expectCount(app.driver, By.xpath("//button[normalize-space()='立即更新']"), 1);
        await click(app.driver, By.xpath("//button[normalize-space()='跳过此版本']"));
        await expectAbsent(app.driver, 'update-dialog');
        // The dialog closes as it hands the choice on: the store follows.
        await expectPage(app.driver, 'the stored skipped version', () => readSettings(h.home).skipped_version, '2.0.0');
        await app.close();
        app = null;

        const requests = () => readFileSync(join(root, 'requests.log'), 'utf8').split('\n').filter(Boolean).length;
        const before = requests();
        app = await openApp({ env });
        // The start-up check runs (the feed is asked again) and shows nothing.
        const checkedBefore = readSettings(h.home).last_check_time;
        await waitFor(app.driver, 'the start-up check', () => requests() > before, 20000);
        // The check has answered once it recorded its time; the page decides
        // on that answer before it handles a later one.
        await waitFor(app.driver, 'the check to be recorded', () => readSettings(h.home).last_check_time !== checkedBefore, 20000);
        await pageSettled(app.driver);
        await expectAbsent(app.driver, 'update-dialog');
        await expectPage(app.driver, 'what the start-up check left behind', () => ({
          updates: existsSync(`${h.home}/.brimhold/updates`),
          skipped: readSettings(h.home).skipped_version,
          started: existsSync(marker),
        }), { updates: false, skipped: '2.0.0', started: false });

        // 检查更新 on the settings page still offers the skipped version;
        // 稍后提醒 and 跳过此版本 each leave a line that says what happened.
        await goTo(app.driver, 'settings');
        const choices = [
          { button: '稍后提醒', line: '已选择稍后提醒，下次检查更新时将再次提示版本 2.0.0' },
          { button: '跳过此版本', line: '已跳过版本 2.0.0，启动时不再提示此版本' },
        ];
        for (const c of choices) {
          await click(app.driver, 'check-update');
          await find(app.driver, 'update-dialog', 20000);
          await expectText(app.driver, 'update-status', '发现新版本 2.0.0，正在打开更新窗口...');
          await click(app.driver, By.xpath(`//button[normalize-space()='${c.button}']`));
          await expectText(app.driver, 'update-status', c.line);
          await expectAbsent(app.driver, 'update-dialog');
        }
        await expectPage(app.driver, 'the stored skipped version', () => readSettings(h.home).skipped_version, '2.0.0');
      } finally {
        if (app) await app.close().catch(() => {});
        feed.stop();
      }
    },
  },
  {
    name: 'updater: the settings page saves the mode and the start-up switch',
    session: () => ({ env: bareMachine(freshHome('update-settings')).env }),
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      await goTo(driver, 'settings');
      await expectText(driver, 'app-version', '1.0.9');
      await expectAttr(driver, 'update-mode-auto', 'aria-pressed', 'true');
      await click(driver, 'update-mode-prompt');
      await click(driver, 'startup-check-switch');
      await find(driver, 'startup-check-warning');
      await click(driver, 'save-settings');
      await expectText(driver, 'dialog-message', '设置已保存！');
      const stored = readSettings(h.home);
      assert.equal(stored.mode, 'prompt');
      assert.equal(stored.check_on_startup, false);
      assert.equal(stored.skipped_version, null);
      // Without a loopback feed an automated run never reaches the network:
      // the manual check fails at once.
      await click(driver, 'dialog-confirm');
      await expectAbsent(driver, 'dialog');
      await click(driver, 'check-update');
      await expectText(driver, 'dialog-message', '检查更新失败，请稍后重试');
      // 检查更新 was disabled while it checked, which took focus from it; the
      // answer, closed with Esc, still gives focus back to it.
      await press(driver, Key.ESCAPE);
      await expectAbsent(driver, 'dialog');
      await expectFocus(driver, { id: 'check-update', inside: false });
    },
  },
];
