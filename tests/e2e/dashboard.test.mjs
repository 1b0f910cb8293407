// The dashboard in the real window: starting and stopping the stand-in
// gateway as a real process on this run's own port, its log lines, and the
// doctor and fix dialogs.
import { connect } from 'node:net';
import { assert } from './lib/app.mjs';
import {
  answerDialog, click, fakeCalls, find, findAll, focusOf, frame, freshHome, homeOf, pixelsAround, pixelsDiffering, tabTo, textOf, waitFocusRing, waitFor, waitText, writeConfig,
} from './lib/page.mjs';
import { bareMachine, freePort, stopFakeGateway } from './lib/machine.mjs';

function listening(port) {
  return new Promise((resolve) => {
    const s = connect({ host: '127.0.0.1', port });
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

const statusWord = (driver) => textOf(driver, 'dashboard-status-word');
const sidebarRunning = async (driver) => (await find(driver, 'status-dot')).getAttribute('data-running');

export const tests = [
  {
    name: 'dashboard: start shows running, the log panel shows the gateway\'s lines, stop returns to stopped',
    session: async () => {
      const port = await freePort();
      const h = bareMachine(freshHome('dashboard'), { node: 'v22.12.0', brimhold: true, port });
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      const port = Number(h.env.MARLUNE_GATEWAY_PORT);
      try {
        await frame(driver);
        await waitText(driver, 'dashboard-status-word', '已停止');
        assert.equal((await findAll(driver, 'setup-wizard')).length, 0);

        // Keyboard focus shows: Tab onto the sidebar's 智能体 draws a ring of
        // the page's own around it, on the screen.
        const nav = await find(driver, 'nav-agents');
        const unfocused = await pixelsAround(driver, nav);
        await tabTo(driver, 'nav-agents');
        await waitFocusRing(driver, 'the sidebar item');
        assert.ok(pixelsDiffering(unfocused, await pixelsAround(driver, nav)) > 0, 'the focused item looks as before');
        assert.equal((await focusOf(driver)).id, 'nav-agents');
        assert.ok((await textOf(driver, 'status-port')).includes(String(port)));
        await find(driver, 'log-empty');

        // Started and stopped with the buttons, then from outside the page,
        // which the dashboard's own polling has to notice.
        const ways = [
          { how: 'buttons', start: () => click(driver, 'action-start'), stop: () => click(driver, 'action-stop'), logs: true },
          {
            how: 'outside the page',
            start: async () => assert.match((await app.invoke('start_service')).ok, /^服务已启动，PID: \d+$/),
            stop: async () => assert.deepEqual(await app.invoke('stop_service'), { ok: '服务已停止' }),
          },
        ];
        for (const w of ways) {
          const starts = fakeCalls(h).filter((c) => c.args.join(' ') === `gateway --port ${port}`).length;
          await w.start();
          await waitText(driver, 'dashboard-status-word', '运行中', 20000);
          assert.equal(await listening(port), true, w.how);
          await waitFor(driver, 'the sidebar dot', async () => (await sidebarRunning(driver)) === 'true', 10000);
          assert.equal(fakeCalls(h).filter((c) => c.args.join(' ') === `gateway --port ${port}`).length, starts + 1, w.how);
          assert.match(await textOf(driver, 'status-pid'), /\d+/, w.how);

          // Both of the gateway's streams end up in the panel (the log files
          // are appended to, so the first start is the one that shows it).
          if (w.logs) await waitFor(driver, 'the gateway lines in the log panel', async () => {
            const l = await driver.executeScript(
              'return Array.from(document.querySelectorAll(\'[data-testid="log-line"]\')).map((e) => e.textContent);');
            return l.includes(`[gateway] listening on ws://127.0.0.1:${port}`) && l.includes('[gateway] fake gateway started (no protocol)');
          }, 15000);

          // Starting twice is refused; the service keeps running.
          assert.deepEqual(await app.invoke('start_service'), { err: '服务已在运行中', type: 'string' }, w.how);

          await w.stop();
          await waitText(driver, 'dashboard-status-word', '已停止', 20000);
          assert.equal(await listening(port), false, w.how);
          await waitFor(driver, 'the sidebar dot', async () => (await sidebarRunning(driver)) === 'false', 10000);
        }
        // A stop with nothing running finds nothing to stop.
        assert.deepEqual(await app.invoke('stop_service'), { ok: '服务未在运行' });
      } finally {
        stopFakeGateway(h.home);
      }
    },
  },
  {
    name: 'dashboard: a gateway tool that ends with an error has its words shown at once',
    session: async () => {
      const port = await freePort();
      const h = bareMachine(freshHome('start-fails'), {
        node: 'v22.12.0',
        brimhold: true,
        port,
        scenario: { responses: { gateway: { stderr: 'Error: config invalid: gateway.mode\n', exit: 1 } } },
      });
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      await frame(driver);
      await waitText(driver, 'dashboard-status-word', '已停止');
      await click(driver, 'action-start');
      // The tool's own words, not the end of the wait for the port.
      const shown = await answerDialog(driver);
      assert.deepEqual(shown, { title: '错误', message: '启动失败: brimhold gateway 已退出 (退出码 1): Error: config invalid: gateway.mode' });
    },
  },
  {
    name: 'dashboard: doctor and fix open their dialogs and write to the log panel',
    session: async () => {
      const port = await freePort();
      const h = bareMachine(freshHome('doctor'), {
        node: 'v22.12.0',
        brimhold: true,
        port,
        scenario: { responses: { 'doctor --fix': { stdout: 'Fixed: removed invalid key agents.x\nDoctor complete\n' } } },
      });
      writeConfig(h.home, { gateway: { port } });
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      await frame(driver);
      await find(driver, 'quick-actions');
      // The lines the diagnosis appends go with the next log poll, which a
      // loaded machine can bring before the check below: poll no more.
      await click(driver, 'log-auto-refresh');
      await waitFor(driver, 'auto-refresh off', async () => !(await (await find(driver, 'log-auto-refresh')).isSelected()));

      await click(driver, 'action-diagnose');
      // The diagnosis starts the gateway tool and Node.js, which a loaded
      // machine can take a while to do.
      await find(driver, 'dialog', 30000);
      assert.equal(await textOf(driver, 'dialog-title'), '诊断结果');
      // A configuration but no env file: one of the five checks fails.
      assert.equal(await textOf(driver, 'dialog-message'), '诊断完成：4/5 项通过\n\n建议点击"修复"按钮自动修复问题');
      await click(driver, 'dialog-details-toggle');
      const details = await textOf(driver, 'dialog-details');
      assert.ok(details.includes('✓ Brimhold 安装: Brimhold 已安装'), details);
      assert.ok(details.includes('✓ Node.js: v22.12.0'), details);
      assert.ok(details.includes(`✓ 配置文件: 配置文件存在: ${h.home}/.brimhold/brimhold.json`), details);
      assert.ok(details.includes('✗ 环境变量: 环境变量文件不存在'), details);
      assert.ok(details.includes('✓ Brimhold Doctor: Doctor: all checks passed'), details);
      await answerDialog(driver);
      await waitFor(driver, 'the doctor lines in the panel', async () =>
        (await driver.executeScript('return Array.from(document.querySelectorAll(\'[data-testid="log-line"]\')).map((e) => e.textContent);'))
          .includes('[Marlune] 诊断结果:'));

      // Fix asks first; cancelling runs nothing.
      await click(driver, 'action-fix');
      assert.equal((await answerDialog(driver, 'cancel')).title, '确认修复');
      assert.ok(!fakeCalls(h).some((c) => c.args.join(' ') === 'doctor --fix'));
      await click(driver, 'action-fix');
      await answerDialog(driver, 'confirm');
      await waitFor(driver, 'the fix result dialog', async () =>
        (await findAll(driver, 'dialog')).length === 1 && (await textOf(driver, 'dialog-title')) !== '确认修复', 30000);
      const title = await textOf(driver, 'dialog-title');
      assert.ok(['修复完成', '修复结果'].includes(title), title);
      await click(driver, 'dialog-details-toggle');
      assert.ok((await textOf(driver, 'dialog-details')).includes('Fixed: removed invalid key agents.x'));
      await answerDialog(driver);
      assert.deepEqual(fakeCalls(h).filter((c) => c.args[0] === 'doctor').map((c) => c.args.join(' ')), ['doctor', 'doctor --fix']);
    },
  },
];
