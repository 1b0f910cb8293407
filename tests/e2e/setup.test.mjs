// The set-up wizard in the real window, on a throw-away machine: from no
// Node.js and no gateway to the dashboard.
import { existsSync, statSync, writeFileSync, chmodSync, mkdirSync } from 'node:fs';
import { assert } from './lib/app.mjs';
import {
  click, expectAbsent, expectAttr, expectCount, expectEnabled, expectText, fakeCalls, find, frame, freshHome, homeOf,
  waitText, where,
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
      await expectAttr(driver, 'setup-wizard', 'data-step', 'install');
      await expectText(driver, 'setup-node-status', '未安装');
      await expectText(driver, 'setup-gateway-status', '未安装');
      await expectAttr(driver, 'setup-node-row', 'data-ok', 'false');
      await expectAttr(driver, 'setup-gateway-row', 'data-ok', 'false');
      await expectEnabled(driver, 'setup-install-gateway', false);
      await expectCount(driver, 'status-card', 1);

      // No package manager on this machine: the install fails and the wizard
      // says how to install by hand.
      await click(driver, 'setup-install-node');
      await expectText(driver, 'setup-message', where(`安装失败: ... ${NODE_BY_HAND}`,
        (message) => message.startsWith('安装失败: ') && message.includes(NODE_BY_HAND)), 20000);
      await expectText(driver, 'setup-node-status', '未安装');

      // The user installs Node.js in a terminal and checks again.
      mkdirSync(`${h.home}/.volta/bin`, { recursive: true });
      writeFileSync(`${h.home}/.volta/bin/node`, '#!/bin/sh\necho v22.12.0\n');
      chmodSync(`${h.home}/.volta/bin/node`, 0o755);
      await click(driver, 'setup-recheck');
      await waitText(driver, 'setup-node-status', 'v22.12.0 ✓');
      await expectAbsent(driver, 'setup-message');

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
      await expectAbsent(driver, 'setup-wizard', 15000);
      await find(driver, 'status-card');
      await find(driver, 'quick-actions');
      // The system info below it, asked while the wizard ran, is asked again.
      await expectAttr(driver, 'sysinfo-brimhold', 'data-installed', 'true', 15000);
      // Nothing reached the machine's own package managers or npm: the
      // scripts only ever saw the stand-ins.
      assert.deepEqual(npmCalls(h).filter((c) => !c.startsWith('install') && !c.startsWith('view')), []);
    },
  },
];
