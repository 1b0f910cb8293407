// Helpers shared by the page tests: a temporary HOME per test, the stand-in
// gateway tool placed where the app looks for it, the files the app writes,
// and bounded waits on the page's data-testid elements.
import { By, until, error as wdError } from 'selenium-webdriver';
import { existsSync, mkdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { isDeepStrictEqual } from 'node:util';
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

export async function findAll(driver, idOrBy) {
  const by = typeof idOrBy === 'string' ? tid(idOrBy) : idOrBy;
  // WebKitWebDriver can report a match removed while it builds the answer as
  // stale; the lookup is then simply made again.
  for (let tries = 0; ; tries += 1) {
    try {
      return await driver.findElements(by);
    } catch (e) {
      if (!(e instanceof wdError.StaleElementReferenceError) || tries >= 20) throw e;
    }
  }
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

// Moves the pointer onto the element; one that a re-render replaced on the
// way is looked up again.
export async function hover(driver, idOrBy, timeout = 10000) {
  const by = typeof idOrBy === 'string' ? tid(idOrBy) : idOrBy;
  await waitFor(driver, `the pointer on ${by}`, async () => {
    await driver.actions().move({ origin: await driver.findElement(by) }).perform();
    return true;
  }, timeout);
}

// Types into an input after clearing it.
export async function type(driver, id, text) {
  const el = await find(driver, id);
  await el.clear();
  await el.sendKeys(text);
}

// Presses keys (selenium-webdriver's Key values or text) wherever focus is,
// as the user would; nothing is focused first.
export async function press(driver, ...keys) {
  await driver.actions().sendKeys(...keys).perform();
}

// Where focus is: the focused element's test id, else its aria-label, else
// its tag; and whether it lies inside the element with test id `within`.
export async function focusOf(driver, within) {
  return driver.executeScript(`const a = document.activeElement;
    const root = arguments[0] ? document.querySelector('[data-testid="' + arguments[0] + '"]') : null;
    return { id: (a && (a.getAttribute('data-testid') || a.getAttribute('aria-label') || a.tagName)) || null,
             inside: !!(root && a && root.contains(a)) };`, within ?? null);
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

// What a reading gives when the element it reads is not on the page.
class Missing {
  constructor(what) { this.what = what; }
  toJSON() { return `(no element ${this.what})`; }
}

const describe = (by) => (typeof by === 'string' ? `[data-testid="${by}"]` : String(by));

// Whether a reading is what a check wants: `want` may be a value (compared
// deeply), a RegExp (tested on a text) or a function given the reading.
function matches(got, want) {
  if (typeof want === 'function') return !(got instanceof Missing) && !!want(got);
  if (got instanceof Missing) return false;
  if (want instanceof RegExp) return typeof got === 'string' && want.test(got);
  return isDeepStrictEqual(got, want);
}

const shown = (want) => (typeof want === 'function' ? want.label ?? `accepted by ${want.name || 'its check'}` : want instanceof RegExp ? String(want) : JSON.stringify(want));

// The one way the tests check what the page shows. `read` (sync or async) is
// called until its reading matches `want` (see matches) or `timeout` ms
// pass; a met check returns the reading at once. A failure names what was
// read last. A reading may throw that its element went stale or is missing:
// that counts as not yet.
export async function expectPage(driver, what, read, want, timeout = 10000) {
  let last = new Missing('read yet');
  try {
    await driver.wait(async () => {
      try {
        last = await read();
      } catch (e) {
        if (e instanceof wdError.StaleElementReferenceError) return false;
        if (e instanceof wdError.NoSuchElementError) { last = new Missing(what); return false; }
        throw e;
      }
      return matches(last, want);
    }, timeout);
    return last;
  } catch (e) {
    if (e instanceof wdError.TimeoutError)
      throw new Error(`${what}: wanted ${shown(want)} within ${timeout} ms; last seen: ${JSON.stringify(last)}`);
    throw e;
  }
}

// A check given as a function, with the words a failure shows for it.
export const where = (label, test) => Object.assign((v) => test(v), { label });

// Reads the first element that `by` finds, or Missing.
async function readFirst(driver, by, readEl) {
  const els = await driver.findElements(typeof by === 'string' ? tid(by) : by);
  return els.length ? readEl(els[0]) : new Missing(describe(by));
}

// The element's trimmed text content (which, unlike the rendered text, does
// not depend on a fade-in having finished).
export async function expectText(driver, idOrBy, want, timeout) {
  return expectPage(driver, `text of ${describe(idOrBy)}`, () =>
    readFirst(driver, idOrBy, async (el) => ((await el.getAttribute('textContent')) ?? '').trim()), want, timeout);
}

// The element's text as rendered (what a reader of the window sees).
export async function expectShownText(driver, idOrBy, want, timeout) {
  return expectPage(driver, `shown text of ${describe(idOrBy)}`, () =>
    readFirst(driver, idOrBy, (el) => el.getText()), want, timeout);
}

// An attribute or property of the element (`value` is what a field holds).
export async function expectAttr(driver, idOrBy, name, want, timeout) {
  return expectPage(driver, `${name} of ${describe(idOrBy)}`, () =>
    readFirst(driver, idOrBy, (el) => el.getAttribute(name)), want, timeout);
}

export const expectValue = (driver, idOrBy, want, timeout) => expectAttr(driver, idOrBy, 'value', want, timeout);

// Whether the element can be used.
export async function expectEnabled(driver, idOrBy, want = true, timeout) {
  return expectPage(driver, `whether ${describe(idOrBy)} is enabled`, () =>
    readFirst(driver, idOrBy, (el) => el.isEnabled()), want, timeout);
}

// How many elements match. For an absence, wait first for a sign that the
// page has settled (an answer shown, a spinner gone): the count is checked
// as soon as it holds.
export async function expectCount(driver, idOrBy, want, timeout) {
  return expectPage(driver, `number of ${describe(idOrBy)}`, async () => (await findAll(driver, idOrBy)).length, want, timeout);
}

export const expectAbsent = (driver, idOrBy, timeout) => expectCount(driver, idOrBy, 0, timeout);

// Where focus is, as focusOf tells it.
export async function expectFocus(driver, want, within, timeout) {
  return expectPage(driver, 'focus', () => focusOf(driver, within), want, timeout);
}

// Which page the frame shows.
export async function expectOnPage(driver, page, timeout) {
  return expectAttr(driver, 'page-container', 'data-page', page, timeout);
}

// Waits for the element's text to satisfy `want` (a string or a RegExp).
export async function waitText(driver, id, want, timeout = 10000) {
  return expectText(driver, id, want, timeout);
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
  await expectOnPage(driver, page);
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

// The smallest window the program allows.
export async function smallestWindow(driver) {
  await driver.manage().window().setRect({ width: 900, height: 600 });
  await waitFor(driver, 'the page to be 900 wide', async () =>
    (await driver.executeScript('return window.innerWidth')) <= 900);
}

// Every visible button inside `rootSelector` keeps its label on one line and
// lies wholly inside the window and inside every ancestor that clips it.
// Returns the offenders, described, so a failure names them.
export async function layoutFaults(driver, rootSelector) {
  return driver.executeScript(`
    const root = document.querySelector(arguments[0]);
    if (!root) return ['no element ' + arguments[0]];
    const faults = [];
    for (const b of root.querySelectorAll('button')) {
      const r = b.getBoundingClientRect();
      const label = (b.textContent || '').trim();
      if (r.width === 0 || r.height === 0 || !label) continue;
      // Each run of text on its own: a label broken over lines gives boxes
      // at more than one height (icons and stacked lines of a card do not count).
      const walker = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        const tops = [];
        for (const t of range.getClientRects())
          if (t.width > 0 && t.height > 0 && !tops.some((y) => Math.abs(y - t.top) < 3)) tops.push(t.top);
        if (tops.length > 1) faults.push('"' + n.textContent.trim() + '" wraps onto ' + tops.length + ' lines');
      }
      if (r.left < -0.5 || r.right > window.innerWidth + 0.5) faults.push('"' + label + '" lies outside the window');
      for (let a = b.parentElement; a && a !== document.body; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        if (s.overflowX === 'auto' || s.overflowX === 'scroll') continue;  // reachable by scrolling
        const ar = a.getBoundingClientRect();
        if (r.right > ar.right + 0.5 || r.left < ar.left - 0.5) { faults.push('"' + label + '" is cut off'); break; }
      }
    }
    return faults;`, rootSelector);
}

// Colour helpers for the scripts run in the page: rgba(c) reads any CSS
// colour through a canvas, lum(rgb) is its relative luminance.
const colourHelpers = `
    const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    const rgba = (c) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = '#000';
      ctx.fillStyle = c;
      ctx.fillRect(0, 0, 1, 1);
      return Array.from(ctx.getImageData(0, 0, 1, 1).data);
    };
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };`;

// Text controls (select, option, input, textarea) inside `rootSelector` whose
// own text and background colours differ by less than 4.5:1, or a select
// left to the desktop theme's drawing. Colours are read back through a canvas,
// which understands every colour syntax the page may use.
export async function unreadableControls(driver, rootSelector) {
  return driver.executeScript(`
    const root = document.querySelector(arguments[0]);
    if (!root) return ['no element ' + arguments[0]];
    ${colourHelpers}
    const faults = [];
    const skip = ['checkbox', 'radio', 'range', 'file', 'color', 'hidden'];
    for (const el of root.querySelectorAll('select, option, input, textarea')) {
      if (el.tagName === 'INPUT' && skip.includes(el.type)) continue;
      const s = getComputedStyle(el);
      const name = el.tagName.toLowerCase() + (el.dataset.testid ? '[' + el.dataset.testid + ']' : '') +
        (el.tagName === 'OPTION' ? ' "' + el.textContent.trim() + '"' : '');
      const bg = rgba(s.backgroundColor);
      if (bg[3] < 255) { faults.push(name + ' has no background of its own (' + s.backgroundColor + ')'); continue; }
      const fg = lum(rgba(s.color));
      const back = lum(bg);
      const ratio = (Math.max(fg, back) + 0.05) / (Math.min(fg, back) + 0.05);
      if (ratio < 4.5) faults.push(name + ' contrast ' + ratio.toFixed(2));
      if (el.tagName === 'SELECT' && (s.webkitAppearance || s.appearance) !== 'none')
        faults.push(name + ' is drawn by the desktop theme');
    }
    return faults;`, rootSelector);
}

// Waits until no button inside `rootSelector` has a layout fault.
export async function expectLayoutOk(driver, rootSelector, timeout) {
  return expectPage(driver, `layout faults in ${rootSelector}`, () => layoutFaults(driver, rootSelector), [], timeout);
}

// Waits until every text control inside `rootSelector` is readable.
export async function expectReadable(driver, rootSelector, timeout) {
  return expectPage(driver, `unreadable controls in ${rootSelector}`, () => unreadableControls(driver, rootSelector), [], timeout);
}

// The last sidebar item can be reached and opens its page.
export async function lastSidebarItemWorks(driver) {
  const nav = await find(driver, 'nav-settings');
  // Waits out a dialog still fading away over the window.
  await waitFor(driver, 'the last sidebar item to be visible in the window', () => driver.executeScript(`
    arguments[0].scrollIntoView({ block: 'nearest' });
    const r = arguments[0].getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.bottom <= window.innerHeight && !!hit && arguments[0].contains(hit);`, nav));
  await goTo(driver, 'settings');
}

// The window as the screen shows it: a screenshot decoded into RGBA rows.
// Only what WebKitWebDriver sends is read: an 8-bit, non-interlaced PNG in
// RGB or RGBA.
async function screenPixels(driver) {
  const png = Buffer.from(await driver.takeScreenshot(), 'base64');
  let width = 0, height = 0, channels = 0;
  const data = [];
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    const kind = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + len);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) throw new Error('screenshot: unexpected PNG format');
      channels = body[9] === 6 ? 4 : 3;
    } else if (kind === 'IDAT') data.push(body);
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 255;
    }
    for (let x = 0; x < width; x++)
      for (let k = 0; k < 4; k++) out[(y * width + x) * 4 + k] = k < channels ? line[x * channels + k] : 255;
    prev = line;
  }
  return { width, height, rgba: out };
}

// The pixels of the element's box and `margin` pixels around it, as shown on
// the screen (a focus ring may be drawn just outside the box).
export async function pixelsAround(driver, element, margin = 4) {
  const r = await driver.executeScript(`const r = arguments[0].getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height, scale: window.devicePixelRatio || 1 };`, element);
  // WebKitWebDriver's screenshot waits for the page's next rendering update,
  // and a page at rest has none: a two-pixel tick in the window's corner
  // keeps frames coming while the shot is taken.
  await driver.executeScript(`const d = document.createElement('div');
    d.id = 'e2e-frame-tick';
    d.style.cssText = 'position:fixed;right:0;bottom:0;width:2px;height:2px;pointer-events:none;z-index:2147483647';
    document.body.append(d);
    let n = 0;
    const tick = () => { if (!d.isConnected) return; d.style.background = n++ % 2 ? '#010101' : '#000'; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);`);
  let shot;
  try {
    shot = await screenPixels(driver);
  } finally {
    await driver.executeScript(`document.getElementById('e2e-frame-tick')?.remove();`);
  }
  const s = r.scale;
  const x0 = Math.max(0, Math.floor((r.x - margin) * s)), y0 = Math.max(0, Math.floor((r.y - margin) * s));
  const x1 = Math.min(shot.width, Math.ceil((r.x + r.w + margin) * s)), y1 = Math.min(shot.height, Math.ceil((r.y + r.h + margin) * s));
  const out = [];
  for (let y = y0; y < y1; y++) out.push(shot.rgba.subarray((y * shot.width + x0) * 4, (y * shot.width + x1) * 4).toString('hex'));
  return out;
}

// How many pixels of two regions taken by pixelsAround differ.
export function pixelsDiffering(a, b) {
  let n = 0;
  for (let y = 0; y < Math.min(a.length, b.length); y++)
    for (let i = 0; i < a[y].length; i += 8) if (a[y].slice(i, i + 8) !== b[y]?.slice(i, i + 8)) n++;
  return n;
}

// The focused element's ring as the page draws it: the outline's style and
// width, and its colour's contrast against the background it is drawn on
// (the element's own, else the nearest ancestor's).
export async function focusRing(driver) {
  return driver.executeScript(`
    const el = document.activeElement;
    ${colourHelpers}
    const s = getComputedStyle(el);
    let back = [10, 10, 11, 255];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] === 255) { back = c; break; }
    }
    const a = lum(rgba(s.outlineColor)), b = lum(back);
    return { id: el.getAttribute('data-testid') || el.getAttribute('aria-label') || el.tagName, style: s.outlineStyle,
             width: parseFloat(s.outlineWidth), contrast: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };`);
}

// Presses Tab until the element with that test id has focus (at most `max`
// presses) and gives back how many it took. After each press, focus is read
// once it has left the element that held it (a press whose key event the
// page has not handled yet would otherwise count as a stop on the way).
export async function tabTo(driver, id, max = 12) {
  let seen = [];
  for (let n = 1; n <= max; n++) {
    await driver.executeScript('window.__e2eFocusBefore = document.activeElement;');
    await driver.actions().sendKeys('\uE004').perform();
    try {
      await driver.wait(() => driver.executeScript('return document.activeElement !== window.__e2eFocusBefore;'), 3000);
    } catch (e) {
      // Focus may rightly stay where it is (a trap holding one control).
      if (!(e instanceof wdError.TimeoutError)) throw e;
    }
    const at = (await focusOf(driver)).id;
    seen.push(at);
    if (at === id) return n;
  }
  throw new Error(`${max} Tab presses never reached [data-testid="${id}"]; focus went to: ${seen.join(', ')}`);
}

// Waits until the focused element shows a ring of its own: a solid outline
// of 2 px or more whose colour stands out at 3:1 from what it is drawn on.
export async function waitFocusRing(driver, what) {
  let seen;
  try {
    return await waitFor(driver, `a focus ring on ${what}`, async () => {
      seen = await focusRing(driver);
      return seen.style === 'solid' && seen.width >= 2 && seen.contrast >= 3 ? seen : false;
    });
  } catch (e) {
    throw new Error(`${e.message}; the focused element's ring: ${JSON.stringify(seen)}`);
  }
}
