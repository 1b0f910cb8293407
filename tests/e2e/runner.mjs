// Runs the tests of every *.test.mjs file beside this one, one fresh app
// session per test, and prints "e2e: N passed, M failed" last.
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { openApp } from './lib/app.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const only = process.argv[2];
let passed = 0;
let failed = 0;
for (const file of readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort()) {
  const { tests } = await import(pathToFileURL(join(here, file)).href);
  for (const t of tests) {
    if (only && !`${file}: ${t.name}`.includes(only)) continue;
    let app;
    try {
      // `session` may be a function giving the options of this test's own
      // app session (see openApp), called just before the app starts.
      if (t.session !== false) app = await openApp(typeof t.session === 'function' ? await t.session() : {});
      await t.run(app);
      passed++;
      console.log(`ok - ${file}: ${t.name}`);
    } catch (e) {
      failed++;
      console.log(`not ok - ${file}: ${t.name}\n    ${String(e && e.stack || e).split('\n').join('\n    ')}`);
    } finally {
      if (app) await app.close().catch(() => {});
    }
  }
}
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
