// Helpers shared by the page tests: a temporary HOME per test, the stand-in
// gateway tool placed where the app looks for it, the files the app writes,
// and bounded waits on the page's data-testid elements.
import { By, until, error as wdError } from 'selenium-webdriver';
import { existsSync, mkdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { work } from './app.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const fakeBrimhold = join(here, '..', '..', 'fakes', 'brimhold');

let homes = 0;

// A new, empty HOME for one test, with its own picker-answer and open-log
// files beside it (outside HOME, so that they never show up in listings).
export function freshHome(tag) {
  const home = `${work}/homes/${tag}-${++homes}`;
  mkdirSync(home, { recursive: true });
  const picker = `${home}.picker`;
  writeFileSync(picker, '');
  return {
    home,
    picker,
    openLog: `${home}.open`,
    env: { HOME: home, MARLUNE_PICKER_ANSWERS: picker, MARLUNE_OPEN_LOG: `${home}.open` },
  };
}

// The same description rebuilt from a running app's environment.
export function homeOf(app) {
  const e = app.env;
  return { home: e.HOME, picker: e.MARLUNE_PICKER_ANSWERS, openLog: e.MARLUNE_OPEN_LOG, record: e.BRIMHOLD_FAKE_RECORD, env: e };
}

// Puts the stand-in tool at ~/.volta/bin/brimhold, one of the places the app
// searches, and returns the environment it reads (its call record and
// scenario). The record lies beside HOME.
// With `installed` false only the environment is set, for a test that
// installs the tool later.
export function placeFakeBrimhold(h, scenario = {}, { installed = true } = {}) {
  mkdirSync(`${h.home}/.volta/bin`, { recursive: true });
  const link = `${h.home}/.volta/bin/brimhold`;
  if (installed && !existsSync(link)) symlinkSync(fakeBrimhold, link);
  h.record = `${h.home}.calls.jsonl`;
  Object.assign(h.env, { BRIMHOLD_FAKE_RECORD: h.record, BRIMHOLD_FAKE_SCENARIO: JSON.stringify(scenario) });
  return h;
}

// The calls the stand-in tool received, oldest first.
export function fakeCalls(h) {
  if (!h.record || !existsSync(h.record)) return [];
  return readFileSync(h.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

export function answerPicker(h, ...lines) {
  writeFileSync(h.picker, readFileSync(h.picker, 'utf8') + lines.map((l) => l + '\n').join(''));
}

export function opened(h) {
  return existsSync(h.openLog) ? readFileSync(h.openLog, 'utf8').split('\n').filter(Boolean) : [];
}

export const configPath = (home) => `${home}/.brimhold/brimhold.json`;
export const envPath = (home) => `${home}/.brimhold/env`;

export function readConfig(home) {
  return JSON.parse(readFileSync(configPath(home), 'utf8'));
}

// Seeds the configuration as the app would have left it: private folder and
// file (an existing file keeps its mode).
export function writeConfig(home, doc) {
  mkdirSync(`${home}/.brimhold`, { recursive: true, mode: 0o700 });
  writeFileSync(configPath(home), typeof doc === 'string' ? doc : JSON.stringify(doc, null, 2), { mode: 0o600 });
}

// The env file as a map, read the way a shell would for the simple lines it
// holds: an optional "export ", one pair of quotes around the value.
// Comments and blank lines are left out.
export function readEnv(home) {
  if (!existsSync(envPath(home))) return null;
  const out = {};
  for (const line of readFileSync(envPath(home), 'utf8').split('\n')) {
    const t = line.trim().replace(/^export\s+/, '');
    if (!t || t.startsWith('#')) continue;
    const eq = t.indexOf('=');
    const value = t.slice(eq + 1);
    out[t.slice(0, eq)] = /^(["']).*\1$/.test(value) ? value.slice(1, -1) : value;
  }
  return out;
}

export const modeOf = (path) => statSync(path).mode & 0o777;

export const tid = (id) => By.css(`[data-testid="${id}"]`);

// The first element with that test id, waiting for it to appear.
export async function find(driver, id, timeout = 10000) {
  return driver.wait(until.elementLocated(tid(id)), timeout, `no element [data-testid="${id}"]`);
}

export async function findAll(driver, id) {
  return driver.findElements(tid(id));
}

// Clicks the element once it is there and enabled; a re-render between the
// lookup and the click, or an overlay still fading out over it, is retried.
export async function click(driver, idOrBy, timeout = 10000) {
  const by = typeof idOrBy === 'string' ? tid(idOrBy) : idOrBy;
  await driver.wait(async () => {
    try {
      const el = await driver.findElement(by);
      if (!(await el.isEnabled())) return false;
      await el.click();
      return true;
    } catch (e) {
      if (
        e instanceof wdError.NoSuchElementError ||
        e instanceof wdError.StaleElementReferenceError ||
        e instanceof wdError.ElementClickInterceptedError
      ) return false;
      throw e;
    }
  }, timeout, `could not click ${by}`);
}

// Types into an input after clearing it.
export async function type(driver, id, text) {
  const el = await find(driver, id);
  await el.clear();
  await el.sendKeys(text);
}

// Chooses an option of a <select> by its value.
export async function choose(driver, id, value) {
  await click(driver, By.css(`[data-testid="${id}"] option[value="${value}"]`));
}

// The element's text content, trimmed; unlike the rendered text it does not
// depend on a fade-in having finished.
export async function textOf(driver, id) {
  return ((await (await find(driver, id)).getAttribute('textContent')) ?? '').trim();
}

// Waits until `check` (sync or async) returns a truthy value and gives it back.
export async function waitFor(driver, what, check, timeout = 10000) {
  let last;
  try {
    return await driver.wait(async () => {
      try {
        last = await check();
      } catch (e) {
        if (e instanceof wdError.StaleElementReferenceError || e instanceof wdError.NoSuchElementError) return false;
        throw e;
      }
      return last;
    }, timeout);
  } catch (e) {
    if (e instanceof wdError.TimeoutError) throw new Error(`timed out waiting for ${what}; last seen: ${JSON.stringify(last)}`);
    throw e;
  }
}

// Waits for the element's text to satisfy `want` (a string or a RegExp).
export async function waitText(driver, id, want, timeout = 10000) {
  return waitFor(driver, `[data-testid="${id}"] text ${want}`, async () => {
    const els = await driver.findElements(tid(id));
    if (!els.length) return false;
    const t = ((await els[0].getAttribute('textContent')) ?? '').trim();
    return (typeof want === 'string' ? t === want : want.test(t)) ? t : false;
  }, timeout);
}

// Waits for a file to hold something that `check` accepts.
export async function waitFile(driver, path, check = () => true, timeout = 10000) {
  const got = await waitFor(driver, `file ${path}`, () => {
    if (!existsSync(path)) return false;
    const text = readFileSync(path, 'utf8');
    return check(text) ? { text } : false;
  }, timeout);
  return got.text;
}

// Goes to a page through the sidebar and waits until it is the one shown.
export async function goTo(driver, page) {
  await click(driver, `nav-${page}`);
  await waitFor(driver, `page ${page}`, async () =>
    (await (await find(driver, 'page-container')).getAttribute('data-page')) === page);
}

// Waits for the frame (the start screen has gone).
export async function frame(driver) {
  await find(driver, 'app-frame', 15000);
}

// Answers the global dialog with its confirm or cancel button and returns its
// title and message once that dialog has gone. The button is pressed once
// the dialog has finished entering (a click during the entrance can be lost),
// and only once: the next dialog opens at the same place, so a second click
// could answer a question nobody read.
export async function answerDialog(driver, button = 'confirm', timeout = 30000) {
  const standing = By.css('[data-testid="dialog-overlay"]:not(.dialog-leaving)');
  const overlay = await waitFor(driver, 'a dialog that has finished entering', async () => {
    const els = await driver.findElements(standing);
    if (!els.length) return false;
    const opacity = await driver.executeScript('return getComputedStyle(arguments[0]).opacity', els[0]);
    return opacity === '1' ? els[0] : false;
  });
  const inside = async (id) => ((await (await overlay.findElement(tid(id))).getAttribute('textContent')) ?? '').trim();
  const title = await inside('dialog-title');
  const message = await inside('dialog-message');
  const pressed = await overlay.findElement(tid(`dialog-${button}`));
  await driver.wait(async () => {
    try {
      await pressed.click();
      return true;
    } catch (e) {
      if (e instanceof wdError.ElementClickInterceptedError) return false;
      throw e;
    }
  }, 10000, `could not press ${button} in the dialog "${title}"`);
  // Gone once its element has left the page: when its fade ends, or at once
  // when the next dialog opens.
  await driver.wait(until.stalenessOf(overlay), timeout, `the dialog "${title}" stays open`);
  return { title, message };
}
