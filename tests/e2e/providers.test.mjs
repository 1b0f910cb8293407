// The AI configuration page in the real window: a provider from a preset,
// the primary model and deleting the provider, with the files on disk
// checked after each step.
import { By, Key } from 'selenium-webdriver';
import { existsSync } from 'node:fs';
import { assert } from './lib/app.mjs';
import {
  answerDialog, click, configPath, envPath, find, findAll, focusOf, frame, freshHome, goTo, homeOf, modeOf,
  placeFakeBrimhold, press, readConfig, smallestWindow, tabTo, type, waitFocusRing, waitFor, waitText, writeConfig,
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
      assert.equal(await (await find(driver, 'provider-name')).getAttribute('value'), 'moonshot');
      assert.equal(await (await find(driver, 'provider-base-url')).getAttribute('value'), 'https://api.moonshot.cn/v1');
      await click(driver, By.css('[data-testid="provider-suggested-model"][data-model="moonshot-v1-128k"]'));
      await waitText(driver, 'provider-model-count', '(已选 2 个)');
      await type(driver, 'provider-api-key', 'sk-moonshot-0123456789abcdef');
      await click(driver, 'provider-save');
      await driver.wait(async () => (await findAll(driver, 'provider-dialog')).length === 0, 10000, 'the provider dialog stays open');
      await driver.wait(async () => (await findAll(driver, providerCard('moonshot'))).length === 1, 10000, 'no moonshot card');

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
      const body = await (await find(driver, 'ai-provider-body')).getText();
      assert.ok(!body.includes('sk-moonshot-0123456789abcdef'), body);
      assert.ok(body.includes('sk-m...cdef'), body);

      // Primary model.
      await click(driver, By.css('[data-testid="ai-model-row"][data-model="moonshot/moonshot-v1-128k"] [data-testid="ai-set-primary"]'));
      await waitText(driver, 'ai-primary-model', 'moonshot/moonshot-v1-128k');
      const afterPrimary = readConfig(home);
      assert.equal(afterPrimary.agents.defaults.model.primary, 'moonshot/moonshot-v1-128k');
      assert.deepEqual(afterPrimary.models, afterAdd.models);
      const chips = await driver.executeScript(
        'return Array.from(document.querySelectorAll(\'[data-testid="ai-model-chip"]\')).map((c) => [c.textContent.trim(), c.dataset.primary]);');
      assert.deepEqual(chips, [['moonshot/kimi-k2.5', 'false'], ['moonshot/moonshot-v1-128k', 'true']]);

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
      await driver.wait(async () => (await findAll(driver, providerCard('moonshot'))).length === 1, 10000, 'no moonshot card');
      await click(driver, 'ai-add-provider');
      await click(driver, By.css('[data-testid="provider-preset"][data-preset="moonshot"]'));
      await find(driver, 'provider-exists-hint');
      await type(driver, 'provider-api-key', 'sk-new-0123456789');
      await click(driver, 'provider-save');
      const warning = await (await find(driver, 'provider-replace-warning')).getText();
      assert.ok(warning.includes('已存在名为 "moonshot" 的 Provider') && warning.includes('own-model'), warning);
      // The question is drawn inside the window and the dialog's scrolled
      // form, and holds focus.
      const question = await find(driver, 'provider-collision-warning');
      await waitFor(driver, 'the question in view', () => driver.executeScript(`
        const q = arguments[0].getBoundingClientRect();
        const box = arguments[0].closest('.scroll-container').getBoundingClientRect();
        return q.top >= Math.max(0, box.top) - 0.5 && q.bottom <= Math.min(window.innerHeight, box.bottom) + 0.5;`, question));
      assert.deepEqual(await focusOf(driver, 'provider-collision-warning'), { id: 'provider-use-suggested', inside: true });
      await click(driver, 'provider-warning-cancel');
      // The answer takes the question away; focus goes to the save button
      // that comes back in its place.
      await waitFor(driver, 'focus on 保存 after the question', async () =>
        (await focusOf(driver, 'provider-dialog')).id === 'provider-save');
      await click(driver, 'provider-cancel');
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
      await waitFor(driver, 'focus on the question', async () => (await focusOf(driver)).id === 'provider-use-suggested');
      await ringNow('provider-use-suggested');
      await press(driver, Key.TAB, Key.TAB, Key.ENTER);
      await waitFor(driver, 'focus on 保存 after the question', async () => (await focusOf(driver)).id === 'provider-save');
      await ringNow('provider-save');
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      assert.equal((await focusOf(driver)).id, 'provider-cancel');
      await press(driver, Key.ENTER);
      await waitFor(driver, 'focus back on 添加 Provider', async () => (await focusOf(driver)).id === 'ai-add-provider');
      await ringNow('ai-add-provider');
      assert.deepEqual(readFileSync(configPath(home)), before);

      await click(driver, 'ai-add-provider');
      await click(driver, By.css('[data-testid="provider-preset"][data-preset="moonshot"]'));
      await type(driver, 'provider-api-key', 'sk-new-0123456789');
      await click(driver, 'provider-save');
      await click(driver, 'provider-save-anyway');
      await driver.wait(async () => (await findAll(driver, 'provider-dialog')).length === 0, 10000, 'the provider dialog stays open');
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
