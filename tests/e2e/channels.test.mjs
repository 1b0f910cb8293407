// The channels page in the real window: configuring and clearing a channel,
// and installing a channel plug-in through the stand-in gateway tool.
import { By } from 'selenium-webdriver';
import { readFileSync, writeFileSync } from 'node:fs';
import { assert } from './lib/app.mjs';
import {
  answerDialog, choose, click, configPath, envPath, expectAbsent, expectAttr, expectPage, expectText, expectValue,
  fakeCalls, find, frame, freshHome, goTo, homeOf, modeOf, placeFakeBrimhold, readConfig, readEnv, type, waitText,
  where, writeConfig, smallestWindow, layoutFaults, unreadableControls,
} from './lib/page.mjs';

const item = (id) => By.css(`[data-testid="channel-item"][data-channel="${id}"]`);

// Whether the channel's card counts it as configured ('true' or 'false').
const expectConfigured = (driver, id, want) => expectAttr(driver, item(id), 'data-configured', want);

// Settings the page has no field for, of every JSON kind, an empty text
// among them; a save from the page must keep them as they are.
const STORED_TELEGRAM = {
  allowFrom: [123, 'x'], historyLimit: 50, streamMode: { chunk: 'line', size: 2.5 }, requireMention: false, webhookPath: '',
};
// The plug-in entry's own settings: a save switches it on and keeps the rest.
const STORED_PLUGIN = { enabled: false, config: { pollMs: 500 }, note: 'mine' };

export const tests = [
  {
    name: 'a channel is configured and cleared; its test target lives in env, other settings survive',
    session: () => {
      const h = placeFakeBrimhold(freshHome('channels'));
      writeConfig(h.home, {
        channels: { telegram: STORED_TELEGRAM }, plugins: { entries: { telegram: STORED_PLUGIN } }, gateway: { port: 18789 },
      });
      writeFileSync(envPath(h.home), 'OPENAI_API_KEY=keep-me\n', { mode: 0o600 });
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const { home } = homeOf(app);
      await frame(driver);
      await goTo(driver, 'channels');
      // The stored channel is switched on, so it opens first; without its
      // required token it does not count as configured yet.
      await waitText(driver, 'channel-heading', '配置 Telegram');
      await expectConfigured(driver, 'telegram', 'false');

      // Without its required fields the channel is not saved, and the page says which.
      const before = readFileSync(configPath(home), 'utf8');
      await click(driver, 'channel-save');
      assert.deepEqual(await answerDialog(driver), { title: '无法保存', message: '请填写必填项: Bot Token、User ID' });
      assert.equal(readFileSync(configPath(home), 'utf8'), before);

      await type(driver, 'channel-input-botToken', '123456:ABC-def');
      await type(driver, 'channel-input-userId', '987654321');
      await choose(driver, 'channel-input-dmPolicy', 'open');
      await click(driver, 'channel-save');
      assert.deepEqual(await answerDialog(driver), { title: '保存成功', message: '渠道配置已保存！' });
      await expectConfigured(driver, 'telegram', 'true');

      const saved = readConfig(home);
      assert.deepEqual(saved.channels.telegram, { ...STORED_TELEGRAM, enabled: true, botToken: '123456:ABC-def', dmPolicy: 'open' });
      assert.deepEqual(saved.plugins, { allow: ['telegram'], entries: { telegram: { ...STORED_PLUGIN, enabled: true } } });
      assert.deepEqual(saved.gateway, { port: 18789 });
      assert.deepEqual(readEnv(home), { OPENAI_API_KEY: 'keep-me', BRIMHOLD_TELEGRAM_USERID: '987654321' });
      assert.equal(modeOf(configPath(home)), 0o600);
      assert.equal(modeOf(envPath(home)), 0o600);

      // The form read back from the files shows what was saved.
      await goTo(driver, 'dashboard');
      await goTo(driver, 'channels');
      await waitText(driver, 'channel-heading', '配置 Telegram');
      await expectValue(driver, 'channel-input-userId', '987654321');

      // Clearing asks inline first; "no" keeps everything.
      await click(driver, 'channel-clear');
      await click(driver, 'channel-clear-no');
      await expectAbsent(driver, 'channel-clear-confirm');
      assert.deepEqual(readConfig(home), saved);
      await click(driver, 'channel-clear');
      await click(driver, 'channel-clear-yes');
      await waitText(driver, 'channel-result-message', 'Telegram 配置已清空');
      await expectAttr(driver, 'channel-result', 'data-success', 'true');
      await expectConfigured(driver, 'telegram', 'false');

      const cleared = readConfig(home);
      assert.equal('telegram' in cleared.channels, false);
      assert.deepEqual(cleared.plugins, { allow: [], entries: {} });
      assert.deepEqual(cleared.gateway, { port: 18789 });
      assert.deepEqual(readEnv(home), { OPENAI_API_KEY: 'keep-me' });
      assert.match(readFileSync(envPath(home), 'utf8'), /^OPENAI_API_KEY=keep-me$/m);
      await expectValue(driver, 'channel-input-botToken', '');
    },
  },
  {
    name: 'a channel plug-in is installed through the gateway tool; a failed install says how to do it by hand',
    session: () => {
      const h = freshHome('plugins');
      // The scenario is a file, so that the test can change the tool's
      // answers while the app runs.
      const scenario = `${h.home}.scenario.json`;
      writeFileSync(scenario, '{}');
      placeFakeBrimhold(h);
      h.env.BRIMHOLD_FAKE_SCENARIO = scenario;
      writeConfig(h.home, { gateway: { port: 18789 } });
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      const scenario = h.env.BRIMHOLD_FAKE_SCENARIO;
      const configBefore = readFileSync(configPath(h.home));
      await frame(driver);
      await goTo(driver, 'channels');
      await click(driver, item('feishu'));
      await find(driver, 'plugin-missing');

      const cases = [
        {
          what: 'npm fails',
          scenario: { responses: { 'plugins install': { stderr: 'npm ERR! 404 Not Found\n', exit: 1 } } },
          dialog: {
            title: '安装失败',
            message: '安装失败: 安装 飞书 插件失败: npm ERR! 404 Not Found\n\n请手动执行: brimhold plugins install @dorwin-vreld/feishu',
          },
          shown: 'plugin-missing',
        },
        {
          what: 'the install works',
          scenario: {},
          dialog: { title: '安装结果', message: /^飞书 插件安装成功: / },
          shown: 'plugin-installed',
        },
      ];
      for (const c of cases) {
        writeFileSync(scenario, JSON.stringify(c.scenario));
        const before = fakeCalls(h).length;
        await click(driver, 'plugin-install');
        await find(driver, 'dialog');
        const got = await answerDialog(driver);
        assert.equal(got.title, c.dialog.title, c.what);
        if (c.dialog.message instanceof RegExp) assert.match(got.message, c.dialog.message, c.what);
        else assert.equal(got.message, c.dialog.message, c.what);
        await find(driver, c.shown);
        // The app's own background checks (the tool's version) may come in between.
        await expectPage(driver, `the plugin calls when ${c.what}`, () =>
          fakeCalls(h).slice(before).map((x) => x.args.join(' ')).filter((a) => a.startsWith('plugins')).slice(0, 2),
        ['plugins list', 'plugins install @dorwin-vreld/feishu']);
      }
      await expectText(driver, 'plugin-line', /^@dorwin-vreld\/feishu/);

      // Every run of the tool got the gateway token and a search path that
      // starts with the usual tool folders; nothing touched brimhold.json.
      for (const call of fakeCalls(h)) {
        assert.ok(call.token, JSON.stringify(call));
        assert.ok(call.path.split(':').includes(`${h.home}/.volta/bin`), call.path);
      }
      assert.deepEqual(readFileSync(configPath(h.home)), configBefore);
    },
  },
  {
    name: 'a test target the env file cannot hold fails the save by field name; nothing changes',
    session: () => {
      const h = placeFakeBrimhold(freshHome('channels-refused'));
      writeConfig(h.home, { channels: { telegram: { botToken: '1:old' } }, gateway: { port: 18789 } });
      writeFileSync(envPath(h.home), 'OPENAI_API_KEY=keep-me\nexport BRIMHOLD_TELEGRAM_USERID="111"', { mode: 0o600 });
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const { home } = homeOf(app);
      const configBefore = readFileSync(configPath(home));
      const envBefore = readFileSync(envPath(home));
      await frame(driver);
      await goTo(driver, 'channels');
      await waitText(driver, 'channel-heading', '配置 Telegram');
      // A user id pasted with its quotes: no quoting in the env file can carry it.
      await type(driver, 'channel-input-userId', '"987654321"');
      await click(driver, 'channel-save');
      const shown = await answerDialog(driver);
      assert.equal(shown.title, '保存失败');
      assert.match(shown.message, /^保存失败: 字段 userId 无法保存: 环境变量值无效/);
      assert.deepEqual(readFileSync(envPath(home)), envBefore);
      assert.deepEqual(readFileSync(configPath(home)), configBefore);
      // What was typed stays, to be corrected.
      await expectValue(driver, 'channel-input-userId', '"987654321"');
    },
  },
  {
    name: 'at 900 x 600 the channel form stands beside the channel cards, readable',
    session: () => ({ env: freshHome('channels-small').env }),
    async run({ driver }) {
      await frame(driver);
      await smallestWindow(driver);
      await goTo(driver, 'channels');
      await click(driver, item('telegram'));
      await waitText(driver, 'channel-heading', '配置 Telegram');
      await expectPage(driver, 'the tops of the form and of the last channel card', () => driver.executeScript(`
        const cards = document.querySelectorAll('[data-testid="channel-item"]');
        return { form: document.querySelector('[data-testid="channel-heading"]').getBoundingClientRect().top,
                 lastCard: cards[cards.length - 1].getBoundingClientRect().top };`),
      where('the form starting above the last card', (tops) => tops.form < tops.lastCard));
      await expectPage(driver, 'buttons wrapped or cut off', () => layoutFaults(driver, '[data-testid="page-container"]'), []);
      await expectPage(driver, 'unreadable controls', () => unreadableControls(driver, '[data-testid="page-container"]'), []);
    },
  },
];
