// The agents page in the real window: an agent with its own workspace, its
// SOUL.md, a channel binding, the default flag, the built-in agent's skills
// and the deletion, with brimhold.json and the folders checked after each step.
import { By, Key, until } from 'selenium-webdriver';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { assert } from './lib/app.mjs';
import {
  answerDialog, click, expectAbsent, expectFocus, expectLayoutOk, expectPage, expectReadable, expectText, expectValue, find, findAll, frame, freshHome, goTo, homeOf, press, readConfig, type, waitFor, waitText, where, writeConfig, smallestWindow, lastSidebarItemWorks,
} from './lib/page.mjs';
import { bareMachine } from './lib/machine.mjs';

const FILES = ['IDENTITY.md', 'SOUL.md', 'AGENTS.md', 'USER.md', 'MEMORY.md'];
// Types into a field that fades in: waits until it can take keys.
async function typeWhenShown(driver, id, text) {
  await waitFor(driver, `${id} to show`, async () => {
    const el = await find(driver, id);
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', el);
    if (!(await el.isDisplayed())) return false;
    try {
      await type(driver, id, text);
      return true;
    } catch (e) {
      if (e.name === 'ElementNotInteractableError') return false;
      throw e;
    }
  });
}

// The first element matching a CSS selector, waiting for it to appear.
const located = (driver, css) => driver.wait(until.elementLocated(By.css(css)), 10000, `no element ${css}`);

const card = (id) => `[data-testid="agent-card"][data-agent-id="${id}"]`;

function seed() {
  const h = freshHome('agents');
  writeConfig(h.home, {
    agents: { defaults: { model: { primary: 'p/m' } }, list: [{ id: 'other', name: 'Other', sandbox: { mode: 'all' } }] },
    bindings: [{ agent_id: 'other', match: { channel: 'telegram', peer: { kind: 'dm' } }, note: 'kept' }],
    channels: { telegram: { enabled: true }, discord: { enabled: false } },
    custom: { kept: [1, 'two'] },
  });
  // A managed skill for the panel's picker, listed once the skills commands exist.
  mkdirSync(`${h.home}/.brimhold/skills/weather`, { recursive: true });
  writeFileSync(`${h.home}/.brimhold/skills/weather/SKILL.md`, '---\nname: weather\ndescription: Weather\n---\n# Weather\n');
  return h;
}

// An agent with its own workspace, for the dialog's editing steps.
function seedAda() {
  const h = freshHome('agents-ada');
  const folder = `${h.home}/.brimhold/workspace-ada`;
  writeConfig(h.home, {
    agents: { defaults: { model: { primary: 'p/m' } }, list: [{ id: 'ada', name: 'Ada', workspace: folder, note: 'kept' }] },
  });
  mkdirSync(folder, { recursive: true });
  for (const f of FILES) writeFileSync(`${folder}/${f}`, `# ${f}\n`);
  return { h, folder };
}

// The seed of seed(), on a machine whose gateway tool is older than the one
// npm offers (so the update banner shows), with an openai provider of four
// models, no allow-list of models, and an agent with a model of its own.
function seedSmall() {
  const h = seed();
  const doc = readConfig(h.home);
  const model = (id) => ({ id, name: id, api: 'openai-completions', input: ['text'], contextWindow: 1000, maxTokens: 100 });
  doc.models = { providers: { openai: { baseUrl: 'https://api.openai.com/v1', apiKey: 'sk-e2e', models: ['gpt-4.1', 'gpt-4o', 'o3', 'o4-mini'].map(model) } } };
  doc.agents.list.push({ id: 'gpt', name: 'GPT', model: { primary: 'openai/gpt-4.1' } });
  writeConfig(h.home, doc);
  return bareMachine(h, { node: 'v22.12.0', brimhold: true, scenario: { version: '2026.1.1' } });
}

// The element drawn at the centre of `el` is `el` or lies inside it: nothing
// covers it, and a click there reaches it.
const uncovered = (driver, el) => driver.executeScript(`
  const r = arguments[0].getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !!hit && arguments[0].contains(hit);`, el);

const dialogGone = (driver) =>
  expectAbsent(driver, 'agent-dialog');

// Focus is on the agent card's 编辑 (the one on the page now: a save reloads
// the list, and its cards are new ones).
const focusOnEdit = (driver, id) =>
  expectPage(driver, `whether focus is back on ${id}'s 编辑`, () => driver.executeScript(
    `return document.activeElement === document.querySelector(arguments[0]);`, `${card(id)} [data-testid="agent-edit"]`), true);

export const tests = [
  {
    name: 'typed workspace text survives a tab switch and 完成 saves it',
    session: () => ({ env: seedAda().h.env }),
    async run(app) {
      const { driver } = app;
      const { home } = homeOf(app);
      const folder = `${home}/.brimhold/workspace-ada`;
      await frame(driver);
      await goTo(driver, 'agents');
      const edit = await located(driver, `${card('ada')} [data-testid="agent-edit"]`);
      await click(driver, By.css(`${card('ada')} [data-testid="agent-edit"]`));
      // The agent follows the primary model, and the dialog says so.
      await expectValue(driver, 'agent-model', '');
      await click(driver, 'agent-tab-workspace');
      // The driver types "\n" as a key the text area ignores: line breaks are Enter.
      await typeWhenShown(driver, 'workspace-text-IDENTITY.md', `# Ada${Key.ENTER}${Key.ENTER}My own notes.`);
      await click(driver, 'agent-tab-basic');
      await find(driver, 'agent-name');
      await click(driver, 'agent-tab-workspace');
      await expectValue(driver, 'workspace-text-IDENTITY.md', '# Ada\n\nMy own notes.');
      // 完成 from the basic tab writes it.
      await click(driver, 'agent-tab-basic');
      await click(driver, 'agent-dialog-close');
      await dialogGone(driver);
      assert.equal(readFileSync(`${folder}/IDENTITY.md`, 'utf8'), '# Ada\n\nMy own notes.');
      // The list reloaded after the save, and focus is on the new card's 编辑.
      await driver.wait(until.stalenessOf(edit), 10000, 'the card was not rendered anew');
      await focusOnEdit(driver, 'ada');
      // Nothing on the form changed: the entry is as it was, still without a model.
      assert.deepEqual(readConfig(home).agents.list, [{ id: 'ada', name: 'Ada', workspace: folder, note: 'kept' }]);
    },
  },
  {
    name: 'a dialog with a name that is too long closes once its change is dropped',
    session: () => ({ env: seedAda().h.env }),
    async run(app) {
      const { driver } = app;
      const { home } = homeOf(app);
      const before = readFileSync(`${home}/.brimhold/brimhold.json`, 'utf8');
      await frame(driver);
      await goTo(driver, 'agents');
      await click(driver, By.css(`${card('ada')} [data-testid="agent-edit"]`));
      await type(driver, 'agent-name', 'x'.repeat(51));
      await click(driver, 'agent-dialog-close');
      const asked = await answerDialog(driver, 'cancel');
      assert.equal(asked.title, '未保存的修改');
      assert.match(asked.message, /名称不能超过50个字符/);
      await waitText(driver, 'agent-name-error', '名称不能超过50个字符');
      // Esc asks the same; dropping the change closes the dialog.
      await (await find(driver, 'agent-name')).sendKeys(Key.ESCAPE);
      assert.equal((await answerDialog(driver, 'confirm')).title, '未保存的修改');
      await dialogGone(driver);
      assert.equal(readFileSync(`${home}/.brimhold/brimhold.json`, 'utf8'), before);
      // Focus goes back to 编辑 after 放弃修改, after ✕ and after Esc.
      await focusOnEdit(driver, 'ada');
      for (const close of [() => click(driver, 'agent-dialog-x'), () => press(driver, Key.ESCAPE)]) {
        await press(driver, Key.ENTER);
        await expectFocus(driver, where('inside the dialog', (f) => f.inside), 'agent-dialog');
        await close();
        await dialogGone(driver);
        await focusOnEdit(driver, 'ada');
      }
    },
  },
  {
    name: 'an agent is created, edited, bound, made default and deleted from the page',
    session: () => ({ env: seed().env }),
    async run(app) {
      const { driver } = app;
      const { home } = homeOf(app);
      const gw = `${home}/.brimhold`;
      const folder = `${gw}/workspace-ada`;
      await frame(driver);
      await goTo(driver, 'agents');
      await find(driver, 'agent-card');
      // No entry is flagged: the gateway runs the first, and the page says so
      // on its card as in the header.
      await located(driver, `${card('other')} [data-testid="agent-card-default"]`);
      await waitText(driver, 'agents-default', 'Other');
      await expectAbsent(driver, By.css(`${card('other')} [data-testid="agent-make-default"]`));

      // 1. Create an agent with its own workspace folder. The dialog offers
      // the primary model as 使用默认模型, and sends no model.
      await click(driver, 'agents-create');
      await expectValue(driver, 'agent-model', '');
      await type(driver, 'agent-name', 'Ada');
      await type(driver, 'agent-description', 'Answers questions');
      await click(driver, By.css('[data-testid="agent-avatar"][data-avatar="🦊"]'));
      await type(driver, 'agent-workspace', folder);
      await click(driver, 'agent-submit');
      // Saved: the dialog turns to the workspace tab.
      await expectAbsent(driver, 'agent-form');
      await find(driver, 'agent-workspace-editor');
      const created = readConfig(home).agents.list;
      assert.equal(created.length, 2);
      assert.deepEqual(created[0], { id: 'other', name: 'Other', sandbox: { mode: 'all' } });
      const entry = created[1];
      assert.match(entry.id, /^[1-9][0-9]{4,8}$/);
      assert.deepEqual(entry, {
        // Left on 使用默认模型: no model of its own, so it follows the default.
        id: entry.id, name: 'Ada', workspace: folder, identity: { name: 'Ada', emoji: '🦊' },
      });
      for (const f of FILES) assert.ok(existsSync(`${folder}/${f}`), f);
      assert.equal(readFileSync(`${folder}/IDENTITY.md`, 'utf8'),
        '# Agent Identity\n\n- Name: Ada\n- Emoji: 🦊\n- Description: Answers questions\n');
      const id = entry.id;

      // 2. Edit SOUL.md in the workspace editor and save it.
      await click(driver, 'workspace-toggle-SOUL.md');
      await typeWhenShown(driver, 'workspace-text-SOUL.md', '# Soul: calm and brief.');
await click(driver, 'workspace-save-SOUL.md');
      await waitFor(driver, 'SOUL.md on disk', () => {
        const text = readFileSync(`${folder}/SOUL.md`, 'utf8');
        return text === '# Soul: calm and brief.';
      });
      assert.equal(readFileSync(`${folder}/SOUL.md`, 'utf8'), '# Soul: calm and brief.');
      // A second submit of the dialog edits the agent; it creates nothing.
      await click(driver, 'agent-tab-basic');
      await click(driver, 'agent-submit');
      await expectAbsent(driver, 'agent-form');
      await find(driver, 'agent-workspace-editor');
      assert.equal(readConfig(home).agents.list.length, 2);
      await click(driver, 'agent-dialog-close');
      await expectAbsent(driver, 'agent-dialog');
      await located(driver, card(id));

      // 完成 keeps a change made after the last save.
      await click(driver, By.css(`${card(id)} [data-testid="agent-edit"]`));
      await type(driver, 'agent-description', 'Answers briefly');
      await click(driver, 'agent-dialog-close');
      await expectAbsent(driver, 'agent-dialog');
      await waitFor(driver, 'the new description on disk', () =>
        readFileSync(`${folder}/IDENTITY.md`, 'utf8').includes('- Description: Answers briefly'));

      // 3. Bind it to the configured telegram channel.
      await click(driver, By.css(`${card(id)} [data-testid="agent-bind"]`));
      await located(driver, '[data-testid="binding-channel"][data-channel="discord"]');
      await click(driver, By.css('[data-testid="binding-channel"][data-channel="telegram"]'));
      await waitText(driver, 'binding-count', '已选择 1 / 2 个渠道');
      await click(driver, 'binding-save');
      await expectAbsent(driver, 'binding-dialog');
      const bound = readConfig(home);
      assert.deepEqual(bound.bindings, [
        { agent_id: 'other', match: { channel: 'telegram', peer: { kind: 'dm' } }, note: 'kept' },
        { agent_id: id, type: 'route', match: { channel: 'telegram' } },
      ]);

      // 4. Make it the default agent.
      await click(driver, By.css(`${card(id)} [data-testid="agent-make-default"]`));
      await located(driver, `${card(id)} [data-testid="agent-card-default"]`);
      await waitText(driver, 'agents-default', 'Ada');
      const defaults = readConfig(home).agents.list;
      assert.equal(defaults[1].default, true);
      assert.deepEqual(defaults[0], { id: 'other', name: 'Other', sandbox: { mode: 'all' } });

      // 5. The built-in agent's skills in the panel.
      await click(driver, 'agents-builtin');
      await find(driver, 'top-agent-choice');
      await click(driver, 'top-agent-tab-skills');
      await waitFor(driver, 'the skill picker', async () =>
        (await findAll(driver, 'top-skill-cell')).length > 0 || (await findAll(driver, 'top-skill-empty')).length > 0);
      if ((await findAll(driver, 'top-skill-cell')).length > 0) {
        await click(driver, By.css('[data-testid="top-skill-cell"][data-skill="weather"]'));
        await answerDialog(driver, 'confirm');
      } else {
        // Without the skills commands the picker lists nothing; the panel's
        // own command adds the skill, and the panel shows it on its next opening.
        await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
          window.__MARLUNE__.core.invoke('assign_skill_to_builtin_agent', { skillId: 'weather', agentId: 'default' }).then(done, done);`);
        await click(driver, 'top-agent-close');
        await click(driver, 'agents-builtin');
        await find(driver, 'top-agent-choice');
        await click(driver, 'top-agent-tab-skills');
      }
      await located(driver, '[data-testid="top-skill-chip"][data-skill="weather"]');
      const assigned = readConfig(home).agents.list;
      // Ada stays the only default: the built-in entry made for the skill
      // carries no second flag.
      assert.deepEqual(assigned[2], {
        id: 'default', name: '默认助手', workspace: `${gw}/workspace`, skills: ['weather'],
      });
      assert.deepEqual(assigned.filter((a) => a.default === true).map((a) => a.id), [id]);
      for (const f of FILES) assert.ok(existsSync(`${gw}/workspace/${f}`), f);
      await click(driver, 'top-skill-chip-remove');
      assert.deepEqual(await answerDialog(driver, 'confirm'), { title: '操作成功', message: '技能移除成功' });
      await find(driver, 'top-skill-none');
      assert.deepEqual(readConfig(home).agents.list[2].skills, []);
      await click(driver, 'top-agent-close');
      // One 默认 badge, on Ada; the built-in card keeps its description.
      await goTo(driver, 'dashboard');
      await goTo(driver, 'agents');
      await expectText(driver, By.css(card('default')), /通用AI助手，使用配置的主模型进行对话/);
      // Read together: the badges arrive with the agent list, after the
      // built-in card has shown.
      await expectPage(driver, 'the cards with a 默认 badge', () => driver.executeScript(`
        return Array.from(document.querySelectorAll('[data-testid="agent-card-default"]'),
          (b) => b.closest('[data-testid="agent-card"]')?.getAttribute('data-agent-id') ?? null);`), [id]);
      await waitText(driver, 'agents-default', 'Ada');

      // 6. Delete the agent after confirming.
      await click(driver, By.css(`${card(id)} [data-testid="agent-delete"]`));
      assert.deepEqual(await answerDialog(driver, 'cancel'), {
        title: '删除确认',
        message: '确定要删除智能体 "Ada" 吗？\n\n删除后将同时删除该智能体的工作区文件和会话记录。',
      });
      assert.ok(existsSync(folder));
      await click(driver, By.css(`${card(id)} [data-testid="agent-delete"]`));
      await answerDialog(driver, 'confirm');
      await expectAbsent(driver, By.css(card(id)));
      const after = readConfig(home);
      assert.deepEqual(after.agents.list.map((a) => a.id), ['other', 'default']);
      // The default flag passed to the first agent left.
      assert.equal(after.agents.list[0].default, true);
      assert.deepEqual(after.custom, { kept: [1, 'two'] });
      assert.equal(after.bindings[0].note, 'kept');
      assert.equal(existsSync(folder), false);
      for (const f of FILES) assert.ok(existsSync(`${gw}/workspace/${f}`), f);
    },
  },
  {
    name: 'at 900 x 600 the agents page is usable and the agent dialog readable, under the gateway update banner',
    session: () => ({ env: seedSmall().env }),
    async run({ driver }) {
      await frame(driver);
      await smallestWindow(driver);
      await goTo(driver, 'agents');
      await find(driver, 'agent-card');
      // The update banner takes its own room: the header below it stays
      // visible and every click on it reaches its controls.
      const banner = await find(driver, 'gateway-update-banner', 20000);
      await waitText(driver, 'gateway-update-banner', /发现新版本 Brimhold 2026\.1\.30/);
      for (const id of ['page-title', 'header-reload', 'header-dashboard']) {
        await expectPage(driver, `whether ${id} is uncovered`, async () => uncovered(driver, await find(driver, id)), true);
      }
      const header = await find(driver, 'header');
      await expectPage(driver, 'the banner and the header', () => driver.executeScript(`return [arguments[0], arguments[1]].map((e) => {
        const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; });`, banner, header),
      where('the banner above the header', ([bannerBox, headerBox]) => bannerBox.bottom <= headerBox.top + 0.5));
      await expectLayoutOk(driver, '[data-testid="header"]');
      await expectLayoutOk(driver, '[data-testid="page-container"]');

      // Configured models count as available; an agent's own model, not on
      // any allow-list, shows chosen; and the dialog's title row is not covered.
      await waitText(driver, 'agents-models', '4');
      await click(driver, By.css(`${card('gpt')} [data-testid="agent-edit"]`));
      await expectValue(driver, 'agent-model', 'openai/gpt-4.1');
      await expectPage(driver, 'whether the dialog title is uncovered', async () => uncovered(driver, await find(driver, 'agent-dialog-title')), true);
      await click(driver, 'agent-dialog-x');
      await dialogGone(driver);

      await click(driver, 'agents-create');
      await find(driver, 'agent-model');
      await expectReadable(driver, '[data-testid="agent-dialog"]');
      await click(driver, 'agent-dialog-x');
      await lastSidebarItemWorks(driver);
    },
  },
];
