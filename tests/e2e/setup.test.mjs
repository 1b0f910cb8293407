// The set-up wizard in the real window, on a throw-away machine: from no
// Node.js and no gateway to the dashboard.
import { existsSync, statSync, writeFileSync, chmodSync, mkdirSync } from 'node:fs';
import { assert } from './lib/app.mjs';
import {
  click, fakeCalls, find, findAll, frame, freshHome, homeOf, textOf, waitFor, waitText,
} from './lib/page.mjs';
import { bareMachine, npmCalls } from './lib/machine.mjs';

const NODE_BY_HAND = '请手动安装 Node.js: https://nodejs.org/en/download';

export const tests = [
  {
    name: 'wizard: no Node.js, a failed Node.js install, then the gateway install, its first configuration and the dashboard',
    session: () => {
      const h = bareMachine(freshHome('wizard'));
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      await frame(driver);

      // Nothing installed: both install rows, the gateway's blocked behind Node.js.
      const wizard = await find(driver, 'setup-wizard');
      await waitFor(driver, 'the install step', async () => (await wizard.getAttribute('data-step')) === 'install');
      assert.equal(await textOf(driver, 'setup-node-status'), '未安装');
      assert.equal(await textOf(driver, 'setup-gateway-status'), '未安装');
      assert.equal(await (await find(driver, 'setup-node-row')).getAttribute('data-ok'), 'false');
      assert.equal(await (await find(driver, 'setup-gateway-row')).getAttribute('data-ok'), 'false');
      assert.equal(await (await find(driver, 'setup-install-gateway')).isEnabled(), false);
      assert.equal((await findAll(driver, 'status-card')).length, 1);

      // No package manager on this machine: the install fails and the wizard
      // says how to install by hand.
      await click(driver, 'setup-install-node');
      const message = await waitText(driver, 'setup-message', /请手动安装 Node\.js/, 20000);
      assert.ok(message.startsWith('安装失败: '), message);
      assert.ok(message.includes(NODE_BY_HAND), message);
      assert.equal(await textOf(driver, 'setup-node-status'), '未安装');

      // The user installs Node.js in a terminal and checks again.
      mkdirSync(`${h.home}/.volta/bin`, { recursive: true });
      writeFileSync(`${h.home}/.volta/bin/node`, '#!/bin/sh\necho v22.12.0\n');
      chmodSync(`${h.home}/.volta/bin/node`, 0o755);
      await click(driver, 'setup-recheck');
      await waitText(driver, 'setup-node-status', 'v22.12.0 ✓');
      assert.equal((await findAll(driver, 'setup-message')).length, 0);

      // Installing the gateway: npm, then the first configuration, then a
      // fresh look at the environment, which is now ready. The app's own
      // delayed update check (two seconds after start) asks the tool for its
      // version too; it has had its turn, while there was no tool, before the
      // install starts, so the tool's record below holds only the install's calls.
      await driver.wait(async () => driver.executeScript('return performance.now() > 4000;'), 10000);
      await click(driver, 'setup-install-gateway');
      await find(driver, 'setup-complete', 20000);
      assert.deepEqual(npmCalls(h).filter((c) => c.startsWith('install')), ['install -g brimhold@latest --unsafe-perm']);
      // The tool exists only from the install on, so its record starts
      // there: the install script's own version check, the first
      // configuration, and only then the wizard's new look at the machine.
      const calls = fakeCalls(h).map((c) => c.args.join(' '));
      assert.deepEqual(calls.slice(0, 3), ['--version', 'config set gateway.mode local', '--version'], JSON.stringify(calls));
      for (const sub of ['agents/main/sessions', 'agents/main/agent', 'credentials']) {
        assert.ok(existsSync(`${h.home}/.brimhold/${sub}`), sub);
      }
      for (const sub of ['', '/agents', '/agents/main', '/agents/main/sessions', '/credentials']) {
        assert.equal(statSync(`${h.home}/.brimhold${sub}`).mode & 0o777, 0o700, sub);
      }

      // The app checks again on its own and the dashboard takes over.
      await driver.wait(async () => (await findAll(driver, 'setup-wizard')).length === 0, 15000, 'the wizard stays');
      await find(driver, 'status-card');
      await find(driver, 'quick-actions');
      // The system info below it, asked while the wizard ran, is asked again.
      await driver.wait(
        async () => (await (await find(driver, 'sysinfo-brimhold')).getAttribute('data-installed')) === 'true',
        15000,
        'the system info still says the gateway is not installed',
      );
      // Nothing reached the machine's own package managers or npm: the
      // scripts only ever saw the stand-ins.
      assert.deepEqual(npmCalls(h).filter((c) => !c.startsWith('install') && !c.startsWith('view')), []);
    },
  },
];
