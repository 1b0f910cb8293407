// The program as a process: its first log line, how it ends, and its fatal
// path. These start marlune directly, without the driver.
import { spawn } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { assert, work } from './lib/app.mjs';

// Starts the app with a probe script and settles when it exits. Its stderr
// goes to a file, which a process it relaunches writes to as well; `stderr`
// reads that file as it is now.
function runApp(env, probe) {
  const dir = mkdtempSync(`${work}/probe-`);
  const probeFile = `${dir}/probe.js`;
  const errFile = `${dir}/stderr.log`;
  writeFileSync(probeFile, probe);
  const fd = openSync(errFile, 'w');
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.MARLUNE_BIN, [], {
      env: { ...process.env, MARLUNE_TEST_COMMANDS: '1', MARLUNE_TEST_PROBE: probeFile, ...env },
      stdio: ['ignore', 'ignore', fd],
    });
    closeSync(fd);
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ code, signal, get stderr() { return readFileSync(errFile, 'utf8'); } }));
  });
}

// Runs once the page has mounted.
const onMounted = (body) => `
  (function () {
    var done = false;
    new MutationObserver(function (_, mo) {
      var r = document.getElementById('root');
      if (done || !r || !r.children.length) return;
      done = true; mo.disconnect();
      setTimeout(function () { ${body} }, 0);
    }).observe(document, { childList: true, subtree: true });
  })();`;

const startLine = /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  marlune\] 🐚 Marlune 启动$/;

export const tests = [
  {
    name: 'start-up line first, and the exit status of each way of ending',
    session: false,
    async run() {
      const cases = [
        { what: 'window closed', env: {}, probe: onMounted('window.close();'), code: 0, first: startLine },
        { what: 'page asks to exit', env: {}, probe: onMounted('window.__MARLUNE__.process.exit(5);'), code: 5, first: startLine },
        { what: 'log filter warn', env: { MARLUNE_LOG: 'warn' }, probe: onMounted('window.close();'), code: 0, first: null },
        { what: 'no display', env: { DISPLAY: ':9999' }, probe: '', code: 101, first: startLine,
          contains: 'error while running the application' },
      ];
      for (const c of cases) {
        const r = await runApp({ MARLUNE_LOG_STYLE: 'never', ...c.env }, c.probe);
        assert.equal(r.code, c.code, `${c.what}: ${r.stderr}`);
        const first = r.stderr.split('\n')[0];
        if (c.first) assert.match(first, c.first, c.what);
        else assert.ok(!r.stderr.includes('Marlune 启动'), c.what);
        if (c.contains) assert.ok(r.stderr.includes(c.contains), `${c.what}: ${r.stderr}`);
      }
    },
  },
];

tests.push({
  name: 'local storage outlives a restart',
  session: false,
  async run() {
    const set = await runApp({}, onMounted(`
      localStorage.setItem('LOG_LEVEL', 'debug'); window.close();`));
    assert.equal(set.code, 0, set.stderr);
    const get = await runApp({}, onMounted(`
      window.__MARLUNE__.process.exit(localStorage.getItem('LOG_LEVEL') === 'debug' ? 7 : 8);`));
    assert.equal(get.code, 7, get.stderr);
  },
});

tests.push({
  name: 'the page can restart the program',
  session: false,
  async run() {
    const marker = `${mkdtempSync(`${work}/relaunch-`)}/restarted.txt`;
    // First run: restart. The new process finds the flag, leaves a marker
    // file through the page's file access, and exits.
    const first = await runApp({}, onMounted(`
      var M = window.__MARLUNE__;
      if (localStorage.getItem('e2e-relaunch') === '1') {
        localStorage.removeItem('e2e-relaunch');
        M.fs.writeFile(${JSON.stringify(marker)}, 'restarted').then(function () { M.process.exit(0); });
      } else {
        localStorage.setItem('e2e-relaunch', '1');
        M.process.relaunch();
      }`));
    assert.equal(first.code, 0, first.stderr);
    const deadline = Date.now() + 20000;
    while (!existsSync(marker) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    // The relaunched process writes to the same stderr file.
    assert.ok(existsSync(marker), `no marker from the relaunched process; stderr:\n${first.stderr}`);
    assert.equal(readFileSync(marker, 'utf8'), 'restarted');
  },
});
