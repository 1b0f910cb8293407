// The page's frame in the real window: start screen, sidebar, header, the
// page log and its export.
import { mkdirSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { assert, work } from './lib/app.mjs';
import {
  answerPicker, click, choose, expectAbsent, expectAttr, expectEnabled, expectOnPage, expectPage, expectText, find, frame, freshHome,
  goTo, homeOf, opened, readConfig, waitFile, waitFor, waitText, where, writeConfig,
} from './lib/page.mjs';

// Records, from the first byte of the page on, which of the two top-level
// screens #root holds, each change once.
const screenProbe = `(function () {
  window.__e2eScreens = [];
  new MutationObserver(function () {
    var r = document.getElementById('root');
    var el = r && r.querySelector('[data-testid="start-screen"], [data-testid="app-frame"]');
    var id = el && el.getAttribute('data-testid');
    var s = window.__e2eScreens;
    if (id && s[s.length - 1] !== id) s.push(id);
  }).observe(document, { childList: true, subtree: true });
})();`;

// Sidebar order; the walk below visits them in another order so that every
// click changes the page.
const PAGES = [
  { id: 'dashboard', title: '概览', description: '服务状态、日志与快捷操作' },
  { id: 'chat', title: '聊天', description: '与 AI 智能体对话' },
  { id: 'agents', title: '智能体管理', description: '创建和管理多个AI智能体' },
  { id: 'skills', title: '技能管理', description: '管理AI技能，扩展智能体能力' },
  { id: 'ai', title: 'AI 模型配置', description: '配置 AI 提供商和模型' },
  { id: 'channels', title: '消息渠道', description: '配置 Telegram、Discord、飞书等' },
  { id: 'sandbox', title: '沙箱管理', description: '配置和管理 Docker 沙箱环境' },
  { id: 'cron', title: '定时任务', description: '创建和管理定时执行的任务' },
  { id: 'testing', title: '测试诊断', description: '系统诊断与问题排查' },
  { id: 'logs', title: '应用日志', description: '查看 Manager 应用的控制台日志' },
  { id: 'settings', title: '设置', description: '身份配置与高级选项' },
];

export const tests = [
  {
    name: 'the start screen gives way to the frame, which opens on the dashboard',
    session: () => {
      const h = freshHome('frame-start');
      const probe = `${mkdtempSync(`${work}/probe-`)}/screens.js`;
      writeFileSync(probe, screenProbe);
      return { env: { ...h.env, MARLUNE_TEST_PROBE: probe } };
    },
    async run({ driver }) {
      await frame(driver);
      await expectPage(driver, 'the screens shown', () => driver.executeScript('return window.__e2eScreens;'), ['start-screen', 'app-frame']);
      await expectAbsent(driver, 'start-screen');
      await expectOnPage(driver, 'dashboard');
      await expectText(driver, 'page-title', '概览');
      await expectPage(driver, 'the sidebar items', () => driver.executeScript(
        'return Array.from(document.querySelectorAll(\'[data-testid^="nav-"]\')).map((b) => b.dataset.testid.slice(4));'),
      PAGES.map((p) => p.id));
    },
  },
  {
    name: 'clicking every sidebar item shows its page, title and description',
    session: () => ({ env: freshHome('frame-nav').env }),
    async run({ driver }) {
      await frame(driver);
      const walk = [...PAGES.slice(1), PAGES[0]];
      for (const p of walk) {
        await goTo(driver, p.id);
        await waitText(driver, 'page-title', p.title);
        await expectText(driver, 'page-description', p.description);
        await expectAttr(driver, `nav-${p.id}`, 'aria-current', 'page');
        await expectPage(driver, `the items marked current on ${p.id}`, () => driver.executeScript(
          'return Array.from(document.querySelectorAll(\'[aria-current="page"]\')).map((e) => e.dataset.testid);'), [`nav-${p.id}`]);
      }
    },
  },
  {
    name: 'the log page shows the API lines of a real call and exports what it shows to the picked file',
    session: () => ({ env: freshHome('frame-logs').env }),
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      await frame(driver);
      // The dashboard asks for the service status through the command layer.
      await find(driver, 'dashboard-page');
      await goTo(driver, 'logs');
      const apiLines = async () => driver.executeScript(`
        return Array.from(document.querySelectorAll('[data-testid="log-entry"]'))
          .map((e) => [e.querySelector('[data-testid="log-module"]').textContent, e.querySelector('[data-testid="log-message"]').textContent])
          .filter((m) => m[0] === '[API]').map((m) => m[1]);`);
      const lines = await expectPage(driver, 'the API lines', apiLines, where('the call and the answer of get_service_status',
        (l) => l.includes('📡 调用 API: get_service_status') && l.includes('✅ API 响应: get_service_status')));
      assert.ok(lines.indexOf('📡 调用 API: get_service_status') <
        lines.indexOf('✅ API 响应: get_service_status'), JSON.stringify(lines));

      // Only the API module: the export holds what the filter shows.
      await choose(driver, 'logs-module-filter', 'API');
      await expectPage(driver, 'the modules of the listed lines', () =>
        driver.executeScript(`return Array.from(document.querySelectorAll('[data-testid="log-module"]')).map((e) => e.textContent);`),
      where('only [API]', (ms) => ms.length > 0 && ms.every((m) => m === '[API]')));
      const target = `${h.home}/exports/marlune-logs.txt`;
      // A picker only offers folders that exist.
      mkdirSync(`${h.home}/exports`);
      answerPicker(h, target);
      await click(driver, 'logs-export');
      const text = await waitFile(driver, target, (t) => t.length > 0);
      const rows = text.split('\n');
      assert.ok(rows.length >= 2, text);
      for (const row of rows) assert.match(row, /^\[\d\d:\d\d:\d\d\] \[(DEBUG|INFO|WARN|ERROR)\] \[API\] /, row);
      // A call without arguments exports its empty argument list as [null].
      assert.ok(rows.some((r) => /^\[\d\d:\d\d:\d\d\] \[DEBUG\] \[API\] 📡 调用 API: get_service_status \[null\]$/.test(r)), text);

      // Clearing empties the list; a later export of nothing is an empty file.
      await click(driver, 'logs-clear');
      await waitText(driver, 'logs-count', /^0 \/ \d+ 条$/);
      const second = `${h.home}/exports/empty.txt`;
      answerPicker(h, second);
      await click(driver, 'logs-export');
      await waitFile(driver, second, (t) => t === '');
      // A cancelled picker writes nothing; the export after it shows that
      // the cancelled one has ended.
      answerPicker(h, '');
      await click(driver, 'logs-export');
      answerPicker(h, `${h.home}/exports/last.txt`);
      await click(driver, 'logs-export');
      await waitFile(driver, `${h.home}/exports/last.txt`);
      await expectPage(driver, 'the files in exports', () => readdirSync(`${h.home}/exports`).sort(), ['empty.txt', 'last.txt', 'marlune-logs.txt']);
    },
  },
  {
    name: "the header's dashboard button hands the tokenised address to the desktop",
    session: () => ({ env: freshHome('frame-dash').env }),
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      const home = h.home;
      await frame(driver);
      const cases = [
        {
          what: 'no configuration yet: a token is made and kept',
          before: () => {},
          want: () => `http://127.0.0.1:18789?token=${readConfig(home).gateway.auth.token}`,
          after: () => assert.match(readConfig(home).gateway.auth.token, /^[0-9a-f]{48}$/),
        },
        {
          what: 'a stored token is used, escaped for the address',
          before: () => writeConfig(home, { gateway: { auth: { mode: 'token', token: 'tok en&x=1/é' } } }),
          want: () => 'http://127.0.0.1:18789?token=tok%20en%26x%3D1%2F%C3%A9',
          after: () => assert.equal(readConfig(home).gateway.auth.token, 'tok en&x=1/é'),
        },
      ];
      for (const c of cases) {
        c.before();
        const count = opened(h).length;
        await click(driver, 'header-dashboard');
        const got = await waitFor(driver, c.what, () => opened(h).length > count && opened(h).at(-1));
        assert.equal(got, c.want(), c.what);
        c.after();
        // The button is usable again once the call has ended.
        await expectEnabled(driver, 'header-dashboard', true);
      }
    },
  },
];
