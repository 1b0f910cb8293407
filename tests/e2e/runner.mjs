// Runs the tests of every *.test.mjs file beside this one, one fresh app
// session per test, and prints "e2e: N passed, M failed" last.
//
// Each test has a time limit (MARLUNE_E2E_TEST_TIMEOUT seconds, 180 unless
// set): a test still running then fails, and the apps it started are
// killed, so a hung app cannot hold up the whole run. A failed test shows
// the last stderr lines of the apps it started.
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { openApp, appCount, stderrTail, killAppsSince } from './lib/app.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const only = process.argv[2];
const limitSeconds = Number(process.env.MARLUNE_E2E_TEST_TIMEOUT || 180);
if (!(limitSeconds > 0)) {
  console.log(`MARLUNE_E2E_TEST_TIMEOUT must be a positive number of seconds, not "${process.env.MARLUNE_E2E_TEST_TIMEOUT}"`);
  console.log('e2e: 0 passed, 1 failed');
  process.exit(1);
}

class TimeLimitReached extends Error {}

// Settles with the promise, or rejects after `ms`; the timer never keeps
// the runner alive.
function within(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeLimitReached(what)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

let passed = 0;
let failed = 0;
for (const file of readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort()) {
  const { tests } = await import(pathToFileURL(join(here, file)).href);
  for (const t of tests) {
    if (only && !`${file}: ${t.name}`.includes(only)) continue;
    const mark = appCount();
    let app;
    let timedOut = false;
    try {
      // `session` may be a function giving the options of this test's own
      // app session (see openApp), called just before the app starts.
      const body = (async () => {
        if (t.session !== false) app = await openApp(typeof t.session === 'function' ? await t.session() : {});
        await t.run(app);
      })();
      await within(body, limitSeconds * 1000, `time limit of ${limitSeconds} s reached`);
      passed++;
      console.log(`ok - ${file}: ${t.name}`);
    } catch (e) {
      failed++;
      timedOut = e instanceof TimeLimitReached;
      let text = String((e && e.stack) || e);
      // Every failure shows what the apps it started said last.
      text = `${timedOut ? e.message : text}\n${stderrTail(mark)}`;
      console.log(`not ok - ${file}: ${t.name}\n    ${text.split('\n').join('\n    ')}`);
    } finally {
      if (timedOut) killAppsSince(mark);
      if (app) await within(app.close(), 20000, 'closing the session').catch(() => {});
    }
  }
}
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
