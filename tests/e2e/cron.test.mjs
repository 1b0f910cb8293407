// The scheduled jobs page in the real window: a job written in the dialog
// with live validation, switched off and on, duplicated, run at once through
// the fake gateway, exported, deleted, imported back, and its run log read.
// The job store on disk is checked after each step.
import { By, Key } from 'selenium-webdriver';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { assert } from './lib/app.mjs';
import {
  answerDialog, answerPicker, click, expectAbsent, expectAttr, expectCount, expectFocus, expectLayoutOk, expectOnPage, expectPage, expectReadable, expectText, expectValue, find, focusOf, frame, freshHome, goTo, homeOf, press, type, waitFocusRing, waitFor, waitText, where, writeConfig, smallestWindow, lastSidebarItemWorks,
} from './lib/page.mjs';

const fakeGateway = process.env.MARLUNE_FAKE_GATEWAY
  || join(dirname(process.env.MARLUNE_BIN), 'fakes', 'fake_gateway');

const storePath = (home) => `${home}/.brimhold/cron/jobs.json`;
const readStore = (home) => JSON.parse(readFileSync(storePath(home), 'utf8'));
const inCard = (id, testid) => By.css(`[data-testid="cron-job-${id}"] [data-testid="${testid}"]`);

function startFake(home, port, record) {
  return new Promise((resolve, reject) => {
    const child = spawn(fakeGateway, ['--port', String(port), '--record', record], {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { ...process.env, HOME: home },
    });
    child.on('error', reject);
    child.stdout.once('data', (d) => (String(d).startsWith('LISTENING') ? resolve(child) : reject(new Error(String(d)))));
  });
}

async function storeSettles(driver, home, what, check) {
  return waitFor(driver, what, () => (existsSync(storePath(home)) && check(readStore(home)) ? readStore(home) : false));
}

export const tests = [
  {
    name: 'jobs are written, switched, duplicated, run, exported, imported and their run log read',
    session: () => {
      const h = freshHome('cron');
      // A port of its own: a gateway an earlier test left on the suite's port
      // would answer in the fake's place.
      const port = execFileSync('python3', ['-c',
        'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()']).toString().trim();
      h.env.MARLUNE_GATEWAY_PORT = port;
      writeConfig(h.home, { gateway: { port: Number(port), auth: { token: 'cron-token' } } });
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      const { home } = h;
      await frame(driver);
      await goTo(driver, 'cron');
      await find(driver, 'cron-empty');

      // 1. The dialog validates as the user types and describes the expression.
      await click(driver, 'cron-new');
      await expectValue(driver, 'cron-expr', '0 0 * * * *');
      await expectValue(driver, 'cron-tz', where('a zone', (v) => v !== ''));
      await type(driver, 'cron-name', '早报');
      await type(driver, 'cron-expr', '0 * * * *');
      await find(driver, 'cron-expr-invalid');
      await waitText(driver, 'cron-expr-error', '无效的 Cron 表达式: Invalid expression: Invalid cron expression.');
      await type(driver, 'cron-expr', '0 0 9 * * 2');
      await waitText(driver, 'cron-expr-description', '9 点, 每周一');
      await find(driver, 'cron-next-runs');
      await type(driver, 'cron-tz', 'Asia/Shanghai');
      await type(driver, 'cron-message', '总结我的收件箱');
      await click(driver, 'cron-save');
      let store = await storeSettles(driver, home, 'the created job', (s) => s.jobs.length === 1);
      const job = store.jobs[0];
      assert.match(job.id, /^cron-[0-9a-f]{8}$/);
      assert.deepEqual(job.schedule, { kind: 'cron', expr: '0 0 9 * * 2', tz: 'Asia/Shanghai' });
      assert.deepEqual(job.payload, { kind: 'agentTurn', message: '总结我的收件箱' });
      assert.ok(job.state.nextRunAtMs > Date.now());
      // Monday 09:00 in Shanghai is Monday 01:00 UTC.
      assert.equal(new Date(job.state.nextRunAtMs).getUTCDay(), 1);
      assert.equal(new Date(job.state.nextRunAtMs).getUTCHours(), 1);
      await find(driver, `cron-job-${job.id}`);

      // 2. Off and on, then a copy.
      await click(driver, inCard(job.id, 'cron-toggle'));
      store = await storeSettles(driver, home, 'the job switched off', (s) => s.jobs[0].enabled === false);
      assert.equal('nextRunAtMs' in store.jobs[0].state, false);
      await click(driver, inCard(job.id, 'cron-toggle'));
      store = await storeSettles(driver, home, 'the job switched on', (s) => s.jobs[0].enabled === true);
      assert.ok(store.jobs[0].state.nextRunAtMs > Date.now());
      await click(driver, inCard(job.id, 'cron-duplicate'));
      assert.deepEqual(await answerDialog(driver), { title: '复制成功', message: '任务已复制' });
      store = readStore(home);
      assert.equal(store.jobs.length, 2);
      assert.equal(store.jobs[1].name, '早报 (副本)');
      assert.notEqual(store.jobs[1].id, job.id);

      // 3. Run now through the fake gateway, which knows the store's ids.
      const record = `${home}.gateway-frames`;
      const fake = await startFake(home, h.env.MARLUNE_GATEWAY_PORT, record);
      try {
        await click(driver, inCard(job.id, 'cron-run'));
        assert.equal((await answerDialog(driver)).title, '执行确认');
        assert.deepEqual(await answerDialog(driver), { title: '任务已提交', message: '已加入任务运行队列，运行结果请查看执行日志' });
        const frames = readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
        const run = frames.find((f) => f.method === 'cron.run');
        assert.deepEqual(run.params, { id: job.id, mode: 'force' });
      } finally {
        fake.kill();
      }
      assert.deepEqual(readStore(home), store);

      // 4. Export through the save picker, delete everything, import it back.
      const exported = `${home}/jobs-export.json`;
      answerPicker(h, exported);
      await click(driver, 'cron-export');
      await waitText(driver, 'dialog-title', '导出成功');
      assert.deepEqual(await answerDialog(driver), { title: '导出成功', message: `任务已导出到:\n${exported}` });
      assert.deepEqual(JSON.parse(readFileSync(exported, 'utf8')), store.jobs);
      for (const j of store.jobs) {
        await click(driver, inCard(j.id, 'cron-delete'));
        assert.equal((await answerDialog(driver)).title, '删除确认');
        await storeSettles(driver, home, `job ${j.id} gone`, (s) => !s.jobs.some((x) => x.id === j.id));
      }
      await find(driver, 'cron-empty');
      assert.deepEqual(readStore(home).jobs, []);
      answerPicker(h, exported);
      await click(driver, 'cron-import');
      assert.deepEqual(await answerDialog(driver), { title: '导入成功', message: '任务已导入' });
      const imported = readStore(home).jobs;
      assert.deepEqual(imported.map((j) => j.name), ['早报', '早报 (副本)']);
      for (const j of imported) assert.ok(!store.jobs.some((x) => x.id === j.id), 'imported jobs get new ids');
      await expectCount(driver, By.css('[data-cron-job]'), 2);

      // 5. The run log the gateway would have written.
      const target = imported[0];
      mkdirSync(`${home}/.brimhold/cron/runs`, { recursive: true });
      writeFileSync(`${home}/.brimhold/cron/runs/${target.id}.jsonl`, [
        JSON.stringify({ ts: Date.now() - 60000, jobId: target.id, action: 'start', status: 'running' }),
        'not json',
        JSON.stringify({ ts: Date.now(), jobId: target.id, action: 'complete', status: 'ok', summary: '三封新邮件', durationMs: 1500 }),
      ].join('\n'));
      await click(driver, inCard(target.id, 'cron-log'));
      await waitText(driver, 'run-log-count', '共2条记录');
      await expectPage(driver, 'the run log entries', () => driver.executeScript(`return Array.from(
        document.querySelectorAll('[data-testid="run-log-entry"]'), (e) => e.textContent);`),
      where('the completed run, then the start', (texts) => texts.length === 2 &&
        /执行完成[\s\S]*三封新邮件[\s\S]*耗时: 1\.5s/.test(texts[0]) && /开始执行/.test(texts[1])));
      await click(driver, 'run-log-close');
      assert.deepEqual(readStore(home).jobs, imported);
    },
  },
  {
    // The scheduler reads "%Y-%m-%d %H:%M:%S" as UTC; the dialog must show that
    // instant and, when the time is not touched, send the stored text back.
    name: 'a one-time job keeps its stored time, seconds and all, through a rename',
    session: () => ({ env: freshHome('cron-at').env }),
    async run(app) {
      const { driver } = app;
      const { home } = homeOf(app);
      await frame(driver);
      await goTo(driver, 'cron');
      await find(driver, 'cron-empty');
      const created = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
        window.__MARLUNE__.core.invoke('create_cron_job', { params: {
          name: 'once', schedule: { kind: 'at', at: '2031-01-02 03:04:05' }, payload: { kind: 'agentTurn', message: 'm' },
        } }).then(() => done('ok'), (e) => done(String(e)));`);
      assert.equal(created, 'ok');
      const [job] = readStore(home).jobs;
      assert.equal(job.state.nextRunAtMs, Date.UTC(2031, 0, 2, 3, 4, 5));
      await goTo(driver, 'dashboard');
      await goTo(driver, 'cron');
      await click(driver, inCard(job.id, 'cron-edit'));
      const local = await driver.executeScript(`const d = new Date(arguments[0]); const p = (n) => String(n).padStart(2, '0');
        return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':05';`,
      Date.UTC(2031, 0, 2, 3, 4, 5));
      await expectValue(driver, 'cron-at', local);
      await type(driver, 'cron-name', 'renamed');
      await click(driver, 'cron-save');
      const store = await storeSettles(driver, home, 'the renamed job', (s) => s.jobs[0].name === 'renamed');
      assert.deepEqual(store.jobs[0].schedule, { kind: 'at', at: '2031-01-02 03:04:05' });
      assert.equal(store.jobs[0].state.nextRunAtMs, Date.UTC(2031, 0, 2, 3, 4, 5));
    },
  },
  {
    // A job the gateway wrote, without a zone (so in UTC) and with delivery
    // settings the dialog does not show: a rename changes the name only.
    name: 'a rename keeps a job without a zone in UTC and keeps what the dialog does not show',
    session: () => {
      const h = freshHome('cron-rename');
      // East of UTC, so that a preview or a zone taken from the machine shows.
      h.env.TZ = 'Asia/Shanghai';
      const job = {
        id: 'cron-0a1b2c3d',
        name: 'late',
        enabled: true,
        schedule: { kind: 'cron', expr: '0 0 9 * * *', staggerMs: 30000 },
        sessionTarget: 'isolated',
        wakeMode: 'now',
        payload: {
          kind: 'agentTurn',
          message: 'report',
          fallbacks: ['openai/gpt-4o-mini', 'anthropic/claude-haiku'],
          thinking: 'high',
          timeoutSeconds: 300,
          deliver: true,
          channel: 'telegram',
          to: '123456789',
          gatewayNote: { keep: [1, 'two'] },
        },
        deleteAfterRun: false,
        state: {},
        createdAtMs: 1700000000000,
        updatedAtMs: 1700000000000,
      };
      mkdirSync(`${h.home}/.brimhold/cron`, { recursive: true });
      writeFileSync(storePath(h.home), JSON.stringify({ version: 1, jobs: [job] }, null, 2));
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const { home } = homeOf(app);
      const before = readStore(home).jobs[0];
      await frame(driver);
      await goTo(driver, 'cron');
      await click(driver, inCard(before.id, 'cron-edit'));
      await expectValue(driver, 'cron-tz', '');
      await expectAttr(driver, 'cron-tz', 'placeholder', /留空使用 UTC/);
      await expectText(driver, 'cron-next-runs', where('runs at 09:00 UTC, none at 17:00',
        (runs) => /UTC/.test(runs) && / 09:00:00/.test(runs) && !/ 17:00:00/.test(runs)));

      await type(driver, 'cron-name', 'renamed');
      await click(driver, 'cron-save');
      const store = await storeSettles(driver, home, 'the renamed job', (s) => s.jobs[0].name === 'renamed');
      const after = store.jobs[0];
      assert.deepEqual(after.schedule, before.schedule);
      assert.deepEqual(after.payload, before.payload);
      for (const key of ['enabled', 'sessionTarget', 'wakeMode', 'deleteAfterRun', 'createdAtMs']) assert.deepEqual(after[key], before[key], key);
      // Still nine o'clock UTC.
      assert.equal(new Date(after.state.nextRunAtMs).getUTCHours(), 9);
    },
  },
  {
    // Tab walked past the dialog's last button onto the sidebar behind the
    // overlay, and Enter then switched the page under the half-filled dialog.
    name: 'focus stays in the job dialog and goes back to 新建任务 when it closes',
    session: () => ({ env: freshHome('cron-focus').env }),
    async run({ driver }) {
      await frame(driver);
      await goTo(driver, 'cron');
      await click(driver, 'cron-new');
      await find(driver, 'cron-job-dialog');
      await expectFocus(driver, { id: 'cron-name', inside: true }, 'cron-job-dialog');
      await type(driver, 'cron-name', 'half done');
      await driver.executeScript('document.querySelector(\'[data-testid="cron-save"]\').focus()');
      await press(driver, Key.TAB);
      await expectFocus(driver, { id: '关闭', inside: true }, 'cron-job-dialog');
      await press(driver, Key.TAB);
      await expectFocus(driver, { id: 'cron-name', inside: true }, 'cron-job-dialog');
      await press(driver, Key.ENTER);
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      await expectFocus(driver, { id: '关闭', inside: true }, 'cron-job-dialog');
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      await expectFocus(driver, { id: 'cron-save', inside: true }, 'cron-job-dialog');
      await expectOnPage(driver, 'cron');
      await expectValue(driver, 'cron-name', 'half done');
      // The focused buttons show a ring of the page's own.
      await waitFocusRing(driver, 'the job dialog\'s 保存');
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      await expectFocus(driver, { id: 'cron-cancel', inside: true }, 'cron-job-dialog');
      await waitFocusRing(driver, '取消');

      // The date-time field's parts take Tab, as WebKitGTK's control does,
      // before Tab leaves it for the dialog's next control.
      await click(driver, 'cron-kind-at');
      await driver.executeScript('document.querySelector(\'[data-testid="cron-at"]\').focus()');
      let parts = 0;
      while (parts < 10) {
        await press(driver, Key.TAB);
        if ((await focusOf(driver)).id !== 'cron-at') break;
        parts++;
      }
      assert.ok(parts >= 1, 'Tab left the date-time field from its first part');
      await expectFocus(driver, { id: 'cron-payload-agentTurn', inside: true }, 'cron-job-dialog');

      await click(driver, 'cron-cancel');
      await expectAbsent(driver, 'cron-job-dialog');
      await expectFocus(driver, { id: 'cron-new', inside: false });
    },
  },
  {
    name: 'at 900 x 600 the scheduled-jobs page is usable and the job dialog readable',
    session: () => ({ env: freshHome('cron-small').env }),
    async run({ driver }) {
      await frame(driver);
      await smallestWindow(driver);
      await goTo(driver, 'cron');
      await find(driver, 'cron-empty');
      await expectLayoutOk(driver, '[data-testid="header"]');
      await expectLayoutOk(driver, '[data-testid="page-container"]');
      await click(driver, 'cron-new');
      // The dialog scrolls inside the short window.
      for (const id of ['cron-kind-every', 'cron-payload-agentTurn']) {
        await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', await find(driver, id));
        await click(driver, id);
      }
      await find(driver, 'cron-every');
      await find(driver, 'cron-agent');
      await expectReadable(driver, '[data-testid="cron-job-dialog"]');
      await click(driver, 'cron-cancel');
      await lastSidebarItemWorks(driver);
    },
  },
  {
    name: 'jobs are exported to a file picked outside the usual folders',
    session: () => {
      const h = freshHome('cron-outside');
      // The app's temporary folder inside HOME, so that the picked file lies
      // outside every folder the page may otherwise write to.
      mkdirSync(`${h.home}/tmp`, { recursive: true });
      h.env.TMPDIR = `${h.home}/tmp`;
      writeConfig(h.home, { custom: 1 });
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      const outside = `${h.home}-outside`;
      mkdirSync(outside, { recursive: true });
      await frame(driver);
      await goTo(driver, 'cron');
      await find(driver, 'cron-empty');
      answerPicker(h, `${outside}/jobs.json`);
      await click(driver, 'cron-export');
      assert.deepEqual(await answerDialog(driver), { title: '导出成功', message: `任务已导出到:\n${outside}/jobs.json` });
      assert.deepEqual(JSON.parse(readFileSync(`${outside}/jobs.json`, 'utf8')), []);
    },
  },
];
