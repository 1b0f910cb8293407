// The skills page in the real window: built-in and managed skills with their
// requirement state, creating a skill, its switch and key, opening its
// folder, a dependency install through a stand-in npm, a copy for an agent,
// and deleting it, with the folders and brimhold.json checked after each step.
import { By, Key } from 'selenium-webdriver';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { assert } from './lib/app.mjs';
import {
  answerDialog, click, choose, find, frame, freshHome, goTo, homeOf, opened, placeFakeBrimhold, readConfig, type, waitFor, writeConfig, smallestWindow, expectLayoutOk, expectReadable, lastSidebarItemWorks,
  press, tabTo, waitFocusRing, expectPage, expectText, expectShownText, expectAttr, expectValue, expectEnabled, expectCount, expectAbsent, where,
} from './lib/page.mjs';

const card = (id) => By.css(`[data-testid="skill-card"][data-skill="${id}"]`);
const inCard = (id, testid) => By.css(`[data-testid="skill-card"][data-skill="${id}"] [data-testid="${testid}"]`);

function skill(dir, frontMatter) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(`${dir}/SKILL.md`, `---\n${frontMatter}\n---\n\n# Body\n`);
}

function machine() {
  const h = placeFakeBrimhold(freshHome('skills'));
  const bundled = `${h.home}.bundled`;
  const bin = `${h.home}.bin`;
  skill(`${bundled}/weather`, 'name: Weather\ndescription: Forecasts\nmetadata:\n  brimhold:\n    emoji: "🌤"');
  skill(`${h.home}/.brimhold/skills/notes`, [
    'name: Notes', 'description: Keeps notes', 'metadata:', '  brimhold:', '    requires: {bins: [mytool]}',
    '    install:', '      - {id: mytool-cli, kind: node, label: mytool (npm)}'].join('\n'));
  writeConfig(h.home, { agents: { list: [{ id: 'helper', name: 'Helper' }] } });
  // npm: notes the call and puts the program where the search path finds it.
  mkdirSync(bin, { recursive: true });
  writeFileSync(`${bin}/npm`, `#!/bin/sh\necho "$*" >> '${h.home}.npm.log'\nprintf '#!/bin/sh\\n' > '${bin}/mytool'\nchmod +x '${bin}/mytool'\necho ok\n`);
  chmodSync(`${bin}/npm`, 0o755);
  Object.assign(h.env, { MARLUNE_BUNDLED_SKILLS_DIR: bundled, PATH: `${bin}:${process.env.PATH}` });
  return h;
}

// The card's whole text with its runs of white space made single.
async function cardText(driver, id) {
  return ((await (await driver.findElement(card(id))).getAttribute('textContent')) ?? '').replace(/\s+/g, ' ').trim();
}

// Waits until the card's text is what `want` (a RegExp or a `where` check)
// accepts.
async function waitCard(driver, id, want) {
  return expectPage(driver, `text of the card ${id}`, () => cardText(driver, id), want);
}

// A check for waitCard: the text holds every one of `words` and none of `not`.
const holds = (words, not = []) => where(
  `a text with ${words.join(', ')}${not.length ? ` and without ${not.join(', ')}` : ''}`,
  (t) => words.every((w) => t.includes(w)) && !not.some((w) => t.includes(w)));

// Each skill card's box and what a reader sees of it: the name must stand
// whole on one line, and the description must show a useful part of itself.
async function cardBoxes(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll('[data-testid="skill-card"]')].map((c) => {
      const r = c.getBoundingClientRect();
      return { id: c.dataset.skill, top: Math.round(r.top), width: Math.round(r.width) };
    });`);
}

async function cardFaults(driver) {
  return driver.executeScript(`
    const faults = [];
    for (const c of document.querySelectorAll('[data-testid="skill-card"]')) {
      const name = c.querySelector('[data-testid="skill-name"]');
      const range = document.createRange();
      range.selectNodeContents(name);
      const tops = new Set([...range.getClientRects()].filter((t) => t.width > 0).map((t) => Math.round(t.top)));
      if (tops.size !== 1) faults.push(c.dataset.skill + ': the name breaks over ' + tops.size + ' lines');
      if (name.scrollWidth > name.clientWidth + 1) faults.push(c.dataset.skill + ': the name is cut');
      const d = c.querySelector('[data-testid="skill-description"]');
      // 240 px hold about sixteen characters of Chinese text at this size.
      if (d.clientWidth < 240) faults.push(c.dataset.skill + ': the description shows only ' + d.clientWidth + ' px');
    }
    return faults;`);
}

async function openDetail(driver, id) {
  await click(driver, card(id));
  // Saving is possible once the stored settings have been loaded.
  await expectEnabled(driver, 'skill-detail-save', true);
}

async function closeDetail(driver) {
  await click(driver, 'skill-detail-close');
  await expectAbsent(driver, 'skill-detail-dialog');
}

export const tests = [
  {
    name: 'skills: list, create, settings, folder, dependency, agent copy and delete',
    session: () => ({ env: machine().env }),
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      const managed = `${h.home}/.brimhold/skills`;
      await frame(driver);
      await goTo(driver, 'skills');

      // 1. Built-in and managed skills with their requirement state.
      await waitCard(driver, 'weather', holds(['内置', '可用']));
      await waitCard(driver, 'notes', /Notes.*托管.*需配置.*1个依赖/);
      await expectShownText(driver, 'skills-builtin', '1');
      // The cards are drawn: a built-in one has no delete button.
      await expectAbsent(driver, inCard('weather', 'skill-delete'));

      // A card is reached with Tab, shows it, and opens its detail with Enter.
      await tabTo(driver, 'skill-card', 80);
      const firstName = await expectPage(driver, 'the name of the focused card',
        () => driver.executeScript("return document.activeElement.getAttribute('aria-label');"),
        where('Weather or Notes', (n) => ['Weather', 'Notes'].includes(n)));
      await waitFocusRing(driver, 'the first skill card');
      await press(driver, Key.ENTER);
      await find(driver, 'skill-detail-save');
      await expectText(driver, 'skill-detail-name', firstName);
      await closeDetail(driver);

      // 2. Create a skill; a description with ": " reads back as typed.
      await click(driver, 'skills-new');
      await type(driver, 'skill-form-name', ' Daily Report ');
      await type(driver, 'skill-form-description', 'Summarise: the day');
      await type(driver, 'skill-form-env-input', 'REPORT_KEY');
      await click(driver, 'skill-form-env-add');
      await click(driver, 'skill-dialog-save');
      await expectAbsent(driver, 'skill-dialog');
      await waitCard(driver, 'daily-report', holds(['需配置']));
      const md = readFileSync(`${managed}/daily-report/SKILL.md`, 'utf8');
      assert.ok(md.startsWith('---\nname: Daily Report\ndescription: "Summarise: the day"\n'), md);
      assert.deepEqual(readConfig(h.home).skills.entries, { 'daily-report': { enabled: true } });

      // Turn it off and give it its variable, then on again; the value stays.
      // Without a primaryEnv a generic key could satisfy nothing: the dialog
      // asks for the variable by name, and the skill becomes usable.
      await openDetail(driver, 'daily-report');
      await expectCount(driver, By.css('[data-testid="skill-detail-env"][data-env="REPORT_KEY"]'), 1);
      await expectAbsent(driver, 'skill-detail-api-key');
      await click(driver, 'skill-detail-enabled');
      await type(driver, 'skill-detail-env', 'rk-0123456789');
      await click(driver, 'skill-detail-save');
      assert.deepEqual(await answerDialog(driver), { title: '保存成功', message: '配置已保存' });
      // Disabled is the only reason it is not usable now: no 需配置 beside 已禁用.
      await waitCard(driver, 'daily-report', holds(['已禁用'], ['需配置']));
      assert.deepEqual(readConfig(h.home).skills.entries['daily-report'], { enabled: false, env: { REPORT_KEY: 'rk-0123456789' } });
      await openDetail(driver, 'daily-report');
      await expectAttr(driver, 'skill-detail-enabled', 'data-on', 'false');
      await expectValue(driver, 'skill-detail-env', 'rk-0123456789');
      await click(driver, 'skill-detail-enabled');
      await click(driver, 'skill-detail-save');
      await answerDialog(driver);
      await waitCard(driver, 'daily-report', holds(['可用'], ['已禁用']));
      assert.deepEqual(readConfig(h.home).skills.entries['daily-report'], { enabled: true, env: { REPORT_KEY: 'rk-0123456789' } });

      // 3. Open its folder: recorded, not launched.
      await click(driver, inCard('daily-report', 'skill-open'));
      await waitFor(driver, 'the open log', () => opened(h).includes(`${managed}/daily-report`));

      // 4. Install the dependency of notes through the stand-in npm.
      await openDetail(driver, 'notes');
      await click(driver, By.css('[data-testid="skill-detail-install"][data-install="mytool-cli"]'));
      assert.deepEqual(await answerDialog(driver), { title: '安装成功', message: 'Installed mytool via npm' });
      assert.deepEqual(readFileSync(`${h.home}.npm.log`, 'utf8').trim().split('\n'), ['install -g mytool']);
      await closeDetail(driver);

      // 5. Give the new skill to the agent from the page, take it back by the command.
      await openDetail(driver, 'daily-report');
      await choose(driver, 'skill-detail-agent', 'helper');
      await click(driver, 'skill-detail-assign');
      assert.equal((await answerDialog(driver, 'confirm')).title, '分配确认');
      assert.deepEqual(await answerDialog(driver), { title: '分配成功', message: '技能已分配给智能体 "Helper"' });
      const copy = `${h.home}/.brimhold/workspace-helper/skills/daily-report`;
      assert.equal(readFileSync(`${copy}/SKILL.md`, 'utf8'), md);
      await closeDetail(driver);
      const before = readConfig(h.home);
      assert.deepEqual(await app.invoke('remove_skill_from_agent', { skillId: 'daily-report', agentId: 'helper' }),
        { ok: 'Skill daily-report removed from agent helper' });
      assert.equal(existsSync(copy), false);
      assert.deepEqual(readConfig(h.home), before);

      // 6. Delete it after confirming; notes is eligible now that mytool exists.
      await click(driver, inCard('daily-report', 'skill-delete'));
      assert.equal((await answerDialog(driver, 'cancel')).title, '删除确认');
      assert.equal(existsSync(`${managed}/daily-report`), true);
      await click(driver, inCard('daily-report', 'skill-delete'));
      await answerDialog(driver, 'confirm');
      await expectAbsent(driver, card('daily-report'));
      assert.equal(existsSync(`${managed}/daily-report`), false);
      assert.deepEqual(readConfig(h.home).skills.entries, {});
      await waitCard(driver, 'notes', holds(['可用'], ['需配置']));
    },
  },
  {
    name: 'at 900 x 600 the skills page is usable',
    session: () => {
      const h = placeFakeBrimhold(freshHome('skills-small'));
      const bundled = `${h.home}.bundled`;
      skill(`${bundled}/code-review`, 'name: code-review\ndescription: 读取和创建代码评审意见，指出风险并给出修改建议');
      skill(`${bundled}/weather`, 'name: Weather\ndescription: Forecasts for the next seven days');
      h.env.MARLUNE_BUNDLED_SKILLS_DIR = bundled;
      return { env: h.env };
    },
    async run({ driver }) {
      await frame(driver);
      // At the usual size the cards stand two to a row, as they always did.
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await goTo(driver, 'skills');
      await waitCard(driver, 'code-review', holds(['内置']));
      await expectPage(driver, 'faults of the skill cards at 1280 x 800', () => cardFaults(driver), []);
      await expectPage(driver, 'the skill cards at 1280 x 800', () => cardBoxes(driver),
        where('two cards in one row', (boxes) => boxes.length === 2 && new Set(boxes.map((b) => b.top)).size === 1));

      await smallestWindow(driver);
      await expectPage(driver, 'faults of the skill cards at 900 x 600', () => cardFaults(driver), []);
      await expectLayoutOk(driver, '[data-testid="header"]');
      await expectLayoutOk(driver, '[data-testid="page-container"]');
      await expectReadable(driver, '[data-testid="page-container"]');
      await lastSidebarItemWorks(driver);
    },
  },
];
