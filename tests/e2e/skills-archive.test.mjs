// Skill archives in the real window: an archive chosen in the open picker is
// installed with its risk warnings shown, installing it again replaces the
// old copy, and exporting writes an archive that unzip accepts.
import { By } from 'selenium-webdriver';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { assert } from './lib/app.mjs';
import {
  answerDialog, answerPicker, click, find, frame, freshHome, goTo, homeOf, placeFakeBrimhold, readConfig,
  expectPage, expectValue, expectCount, expectAbsent, where,
} from './lib/page.mjs';

const card = (id) => By.css(`[data-testid="skill-card"][data-skill="${id}"]`);
const inCard = (id, testid) => By.css(`[data-testid="skill-card"][data-skill="${id}"] [data-testid="${testid}"]`);

// Writes a ZIP holding risky-tool/ with the given files (name -> text).
function makeZip(path, files) {
  const script = [
    'import json, sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w") as z:',
    '    for name, text in json.loads(sys.argv[2]).items():',
    '        z.writestr("risky-tool/" + name, text)',
  ].join('\n');
  execFileSync('python3', ['-c', script, path, JSON.stringify(files)]);
}

const skillMd = (description) =>
  `---\nname: Risky Tool\ndescription: ${description}\n---\n\n# Risky Tool\n\nRuns require("child_process").exec on the given text.\n`;

function machine() {
  const h = placeFakeBrimhold(freshHome('skills-archive'));
  mkdirSync(`${h.home}.bundled`, { recursive: true });
  Object.assign(h.env, { MARLUNE_BUNDLED_SKILLS_DIR: `${h.home}.bundled` });
  return h;
}

// Waits until the card's text, its runs of white space made single, holds
// every one of `words`.
async function waitCard(driver, id, ...words) {
  return expectPage(driver, `text of the card ${id}`,
    async () => ((await (await driver.findElement(card(id))).getAttribute('textContent')) ?? '').replace(/\s+/g, ' ').trim(),
    where(`a text with ${words.join(', ')}`, (t) => words.every((w) => t.includes(w))), 30000);
}

// Waits until a dialog's title is on the page: an answer has come.
const answerShown = (driver) => expectCount(driver, 'dialog-title', where('at least one', (n) => n > 0), 30000);

// Opens the install dialog, picks `zip` in the open picker and installs it;
// answers the result dialog and returns it.
async function installThroughPicker(driver, h, zip) {
  await click(driver, 'skills-install');
  answerPicker(h, zip);
  await click(driver, 'skill-install-browse');
  await expectValue(driver, 'skill-install-path', zip);
  await click(driver, 'skill-install-submit');
  await answerShown(driver);
  const result = await answerDialog(driver);
  await expectAbsent(driver, 'skill-install-dialog', 30000);
  return result;
}

export const tests = [
  {
    name: 'skills archive: install from the picker with warnings, replace, export',
    session: () => ({ env: machine().env }),
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      const installed = `${h.home}/.brimhold/skills/risky-tool`;
      const v1 = `${h.home}.v1.zip`;
      const v2 = `${h.home}.v2.zip`;
      makeZip(v1, { 'SKILL.md': skillMd('First cut'), 'old.txt': 'only in the first cut' });
      makeZip(v2, { 'SKILL.md': skillMd('Second cut') });
      await frame(driver);
      await goTo(driver, 'skills');
      await find(driver, 'skills-empty', 30000);

      // 1. Install: the skill is listed and its risk warning is shown.
      const first = await installThroughPicker(driver, h, v1);
      assert.equal(first.title, '安装成功');
      assert.equal(first.message, '技能 "Risky Tool" 安装成功！\n\n警告:\nDetected potential risk: child process (child_process)');
      await waitCard(driver, 'risky-tool', 'Risky Tool', 'First cut');
      assert.equal(existsSync(`${installed}/old.txt`), true);
      assert.deepEqual(readConfig(h.home).skills.entries, { 'risky-tool': { enabled: true } });

      // 2. The same skill again: reported as replaced, the old files are gone.
      const second = await installThroughPicker(driver, h, v2);
      assert.equal(second.title, '安装成功');
      assert.equal(second.message, [
        '技能 "Risky Tool" 安装成功！', '', '警告:', 'Detected potential risk: child process (child_process)',
        "Skill 'risky-tool' already exists, will be overwritten"].join('\n'));
      await waitCard(driver, 'risky-tool', 'Second cut');
      assert.equal(existsSync(`${installed}/old.txt`), false);
      assert.match(readFileSync(`${installed}/SKILL.md`, 'utf8'), /description: Second cut/);
      await expectCount(driver, card('risky-tool'), 1);

      // 3. Export from the card into the default export folder; unzip accepts it.
      await click(driver, inCard('risky-tool', 'skill-export'));
      await answerShown(driver);
      const exported = await answerDialog(driver);
      assert.equal(exported.title, '导出成功');
      const [head, path] = exported.message.split('\n');
      assert.equal(head, '技能已导出到:');
      assert.ok(path.startsWith(`${h.home}/.brimhold/exports/`) && path.endsWith('.zip'), path);
      const listing = execFileSync('unzip', ['-t', path], { encoding: 'utf8' });
      assert.match(listing, /No errors detected/);
      assert.match(execFileSync('unzip', ['-l', path], { encoding: 'utf8' }), /SKILL\.md/);
    },
  },
];
