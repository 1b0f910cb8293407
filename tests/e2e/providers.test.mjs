// The AI configuration page in the real window: a provider from a preset,
// the primary model and deleting the provider, with the files on disk
// checked after each step.
import { By, Key } from 'selenium-webdriver';
import { existsSync } from 'node:fs';
import { assert } from './lib/app.mjs';
import {
  answerDialog, click, configPath, envPath, expectAbsent, expectCount, expectFocus, expectPage, expectShownText,
  expectValue, find, frame, freshHome, goTo, homeOf, modeOf, placeFakeBrimhold, press, readConfig, smallestWindow,
  tabTo, type, waitFocusRing, waitText, where, writeConfig,
} from './lib/page.mjs';
import { readFileSync } from 'node:fs';

const providerCard = (name) => By.css(`[data-testid="ai-provider-card"][data-provider="${name}"]`);

export const tests = [
  {
    name: 'a provider from a preset, its primary model, and its removal reach brimhold.json',
    session: () => ({ env: placeFakeBrimhold(freshHome('providers')).env }),
    async run(app) {
      const { driver } = app;
      const { home } = homeOf(app);
      await frame(driver);
      await goTo(driver, 'ai');
      await find(driver, 'ai-no-providers');

      // Add Moonshot from its preset: its recommended model is chosen
      // already; pick the second one too and give a key.
      await click(driver, 'ai-add-provider');
      await click(driver, By.css('[data-testid="provider-preset"][data-preset="moonshot"]'));
      await find(driver, 'provider-step-configure');
      await expectValue(driver, 'provider-name', 'moonshot');
      await expectValue(driver, 'provider-base-url', 'https://api.moonshot.cn/v1');
      await click(driver, By.css('[data-testid="provider-suggested-model"][data-model="moonshot-v1-128k"]'));
      await waitText(driver, 'provider-model-count', '(已选 2 个)');
      await type(driver, 'provider-api-key', 'sk-moonshot-0123456789abcdef');
      await click(driver, 'provider-save');
      await expectAbsent(driver, 'provider-dialog');
      await expectCount(driver, providerCard('moonshot'), 1);

      const afterAdd = readConfig(home);
      const entry = afterAdd.models.providers.moonshot;
      assert.equal(entry.baseUrl, 'https://api.moonshot.cn/v1');
      assert.equal(entry.apiKey, 'sk-moonshot-0123456789abcdef');
      assert.deepEqual(entry.models.map((m) => [m.id, m.name, m.api, m.contextWindow, m.maxTokens]), [
        ['kimi-k2.5', 'Kimi K2.5', 'openai-completions', 200000, 8192],
        ['moonshot-v1-128k', 'Moonshot 128K', 'openai-completions', 128000, 8192],
      ]);
      for (const m of entry.models) {
        assert.deepEqual(m.input, ['text', 'image'], m.id);
        assert.deepEqual(m.cost, { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 }, m.id);
      }
      assert.deepEqual(afterAdd.agents.defaults.models, { 'moonshot/kimi-k2.5': {}, 'moonshot/moonshot-v1-128k': {} });
      assert.ok(!Number.isNaN(Date.parse(afterAdd.meta.lastTouchedAt)), afterAdd.meta.lastTouchedAt);
      assert.equal(modeOf(configPath(home)), 0o600);
      assert.equal(existsSync(envPath(home)), false);
      // The page shows the key masked, never whole.
      await expectShownText(driver, 'ai-provider-body', where('the key shown as sk-m...cdef and nowhere whole',
        (body) => body.includes('sk-m...cdef') && !body.includes('sk-moonshot-0123456789abcdef')));

      // Primary model.
      await click(driver, By.css('[data-testid="ai-model-row"][data-model="moonshot/moonshot-v1-128k"] [data-testid="ai-set-primary"]'));
      await waitText(driver, 'ai-primary-model', 'moonshot/moonshot-v1-128k');
      const afterPrimary = readConfig(home);
      assert.equal(afterPrimary.agents.defaults.model.primary, 'moonshot/moonshot-v1-128k');
      assert.deepEqual(afterPrimary.models, afterAdd.models);
      await expectPage(driver, 'the model chips and which is primary', () => driver.executeScript(
        'return Array.from(document.querySelectorAll(\'[data-testid="ai-model-chip"]\')).map((c) => [c.textContent.trim(), c.dataset.primary]);'),
      [['moonshot/kimi-k2.5', 'false'], ['moonshot/moonshot-v1-128k', 'true']]);

      // Deleting asks first; cancelling keeps everything.
      await click(driver, 'ai-delete-provider');
      assert.deepEqual(await answerDialog(driver, 'cancel'), { title: '删除确认', message: '确定要删除 Provider "moonshot" 吗？' });
      assert.deepEqual(readConfig(home), afterPrimary);
      await click(driver, 'ai-delete-provider');
      await answerDialog(driver, 'confirm');
      await find(driver, 'ai-no-providers');
      const afterDelete = readConfig(home);
      assert.deepEqual(afterDelete.models.providers, {});
      assert.deepEqual(afterDelete.agents.defaults.models, {});
      assert.equal(afterDelete.agents.defaults.model.primary, null);
      await waitText(driver, 'ai-primary-model', '未设置');
    },
  },
  {
    name: 'adding a preset under a configured name writes nothing until the replacement is confirmed',
    session: () => {
      const h = placeFakeBrimhold(freshHome('providers-replace'));
      const model = (id) => ({ id, name: id, api: 'openai-completions', input: ['text'], contextWindow: 1000, maxTokens: 100 });
      writeConfig(h.home, {
        models: { providers: { moonshot: { baseUrl: 'https://api.moonshot.cn/v1', apiKey: 'sk-old', headers: { Authorization: 'Bearer old-secret' }, authHeader: true, models: [model('kimi-k2.5'), model('own-model')] } } },
        agents: { defaults: { model: { primary: 'moonshot/own-model' } } },
      });
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const { home } = homeOf(app);
      const before = readFileSync(configPath(home));
      await frame(driver);
      // In the smallest window the form scrolls: the question must still be seen.
      await smallestWindow(driver);
      await goTo(driver, 'ai');
      await expectCount(driver, providerCard('moonshot'), 1);
      await click(driver, 'ai-add-provider');
      await click(driver, By.css('[data-testid="provider-preset"][data-preset="moonshot"]'));
      await find(driver, 'provider-exists-hint');
      await type(driver, 'provider-api-key', 'sk-new-0123456789');
      await click(driver, 'provider-save');
      await expectShownText(driver, 'provider-replace-warning', where('a warning naming moonshot and own-model',
        (warning) => warning.includes('已存在名为 "moonshot" 的 Provider') && warning.includes('own-model')));
      // The question is drawn inside the window and the dialog's scrolled
      // form, and holds focus.
      await expectPage(driver, 'where the question is drawn', async () => driver.executeScript(`
        const q = arguments[0].getBoundingClientRect();
        const box = arguments[0].closest('.scroll-container').getBoundingClientRect();
        return { top: q.top, bottom: q.bottom, viewTop: Math.max(0, box.top), viewBottom: Math.min(window.innerHeight, box.bottom) };`,
        await find(driver, 'provider-collision-warning')),
      where('the question inside the window and the scrolled form',
        (r) => r.top >= r.viewTop - 0.5 && r.bottom <= r.viewBottom + 0.5));
      await expectFocus(driver, { id: 'provider-use-suggested', inside: true }, 'provider-collision-warning');
      await click(driver, 'provider-warning-cancel');
      // The answer takes the question away; focus goes to the save button
      // that comes back in its place.
      await expectFocus(driver, { id: 'provider-save', inside: true }, 'provider-dialog');
      await click(driver, 'provider-cancel');
      await expectAbsent(driver, 'provider-dialog');
      assert.deepEqual(readFileSync(configPath(home)), before);

      // From the keyboard, each control that focus is moved to shows its
      // ring: the question's first answer, the save button that comes back
      // after it, and 添加 Provider once the dialog has closed. (That no
      // transition grows the ring in is the theme test's to check: a look
      // taken "at once" is a race on a loaded machine.)
      const ringNow = async (id) => {
        const ring = await waitFocusRing(driver, id);
        assert.equal(ring.id, id);
      };
      await click(driver, 'ai-add-provider');
      await click(driver, By.css('[data-testid="provider-preset"][data-preset="moonshot"]'));
      await type(driver, 'provider-api-key', 'sk-new-0123456789');
      await tabTo(driver, 'provider-save', 30);
      await press(driver, Key.ENTER);
      await expectFocus(driver, { id: 'provider-use-suggested', inside: true }, 'provider-collision-warning');
      await ringNow('provider-use-suggested');
      await press(driver, Key.TAB, Key.TAB, Key.ENTER);
      await expectFocus(driver, { id: 'provider-save', inside: true }, 'provider-dialog');
      await ringNow('provider-save');
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      await expectFocus(driver, { id: 'provider-cancel', inside: true }, 'provider-dialog');
      await press(driver, Key.ENTER);
      await expectFocus(driver, { id: 'ai-add-provider', inside: true }, 'page-container');
      await ringNow('ai-add-provider');
      assert.deepEqual(readFileSync(configPath(home)), before);

      await click(driver, 'ai-add-provider');
      await click(driver, By.css('[data-testid="provider-preset"][data-preset="moonshot"]'));
      await type(driver, 'provider-api-key', 'sk-new-0123456789');
      await click(driver, 'provider-save');
      await click(driver, 'provider-save-anyway');
      await expectAbsent(driver, 'provider-dialog');
      const after = readConfig(home).models.providers.moonshot;
      assert.equal(after.apiKey, 'sk-new-0123456789');
      assert.deepEqual(after.models.map((m) => m.id), ['kimi-k2.5']);
      // A replacement keeps nothing of the old entry: no old credentials go
      // to the new address.
      assert.equal(after.headers, undefined);
      assert.equal(after.authHeader, undefined);
    },
  },
];
