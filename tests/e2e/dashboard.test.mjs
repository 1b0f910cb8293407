// The dashboard in the real window: starting and stopping the stand-in
// gateway as a real process on this run's own port, its log lines, and the
// doctor and fix dialogs.
import { connect } from 'node:net';
import { assert } from './lib/app.mjs';
import {
  answerDialog, click, expectAbsent, expectAttr, expectEnabled, expectFocus, expectPage, expectText, fakeCalls, find, findAll, frame,
  freshHome, homeOf, pixelsAround, pixelsDiffering, tabTo, tid, waitFocusRing, waitText, where, writeConfig,
} from './lib/page.mjs';
import { bareMachine, freePort, stopFakeGateway } from './lib/machine.mjs';

function listening(port) {
  return new Promise((resolve) => {
    const s = connect({ host: '127.0.0.1', port });
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// The texts of the log panel's lines, oldest first.
const logLines = (driver) => driver.executeScript(
  'return Array.from(document.querySelectorAll(\'[data-testid="log-line"]\')).map((e) => e.textContent);');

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
        await expectAbsent(driver, 'setup-wizard');

        // Keyboard focus shows: Tab onto the sidebar's 智能体 draws a ring of
        // the page's own around it, on the screen.
        const nav = await find(driver, 'nav-agents');
        const unfocused = await pixelsAround(driver, nav);
        await tabTo(driver, 'nav-agents');
        await waitFocusRing(driver, 'the sidebar item');
        await expectPage(driver, 'pixels around the focused item that differ from before', async () =>
          pixelsDiffering(unfocused, await pixelsAround(driver, await find(driver, 'nav-agents'))), where('some', (n) => n > 0));
        await expectFocus(driver, { id: 'nav-agents', inside: true }, 'sidebar');
        await expectText(driver, 'status-port', where(`a text naming port ${port}`, (t) => t.includes(String(port))));
        await find(driver, 'log-empty');

        // Started and stopped with the buttons, then from outside the page,
        // which the dashboard's own polling has to notice.
        const ways = [
          { how: 'buttons', start: () => click(driver, 'action-start'), stop: () => click(driver, 'action-stop'), logs: true },
          {
            how: 'outside the page',
            start: async () => {
              const r = await app.invoke('start_service');
              assert.match(String(r.ok), /^服务已启动，PID: \d+$/, JSON.stringify(r));
            },
            stop: async () => assert.deepEqual(await app.invoke('stop_service'), { ok: '服务已停止' }),
          },
        ];
        for (const w of ways) {
          const starts = fakeCalls(h).filter((c) => c.args.join(' ') === `gateway --port ${port}`).length;
          await w.start();
          await waitText(driver, 'dashboard-status-word', '运行中', 20000);
          assert.equal(await listening(port), true, w.how);
          await expectAttr(driver, 'status-dot', 'data-running', 'true');
          assert.equal(fakeCalls(h).filter((c) => c.args.join(' ') === `gateway --port ${port}`).length, starts + 1, w.how);
          await expectText(driver, 'status-pid', /\d+/);

          // Both of the gateway's streams end up in the panel (the log files
          // are appended to, so the first start is the one that shows it).
          if (w.logs) {
            const wanted = [`[gateway] listening on ws://127.0.0.1:${port}`, '[gateway] fake gateway started (no protocol)'];
            await expectPage(driver, 'the log panel\'s lines', () => logLines(driver),
              where(`lines holding ${JSON.stringify(wanted)}`, (l) => wanted.every((x) => l.includes(x))), 15000);
          }

          // Starting twice is refused; the service keeps running.
          assert.deepEqual(await app.invoke('start_service'), { err: '服务已在运行中', type: 'string' }, w.how);

          await w.stop();
          await waitText(driver, 'dashboard-status-word', '已停止', 20000);
          assert.equal(await listening(port), false, w.how);
          await expectAttr(driver, 'status-dot', 'data-running', 'false');
          // The status polling shows 已停止 as soon as the port closes, while
          // the stop is still waiting to see whether anything must be killed
          // by force: a start from outside in that moment could be killed by
          // it. 启动 is offered again once the stop has answered.
          await expectEnabled(driver, 'action-start', true, 20000);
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
      await expectPage(driver, 'whether auto-refresh is on', async () => (await find(driver, 'log-auto-refresh')).isSelected(), false);

      await click(driver, 'action-diagnose');
      // The diagnosis starts the gateway tool and Node.js, which a loaded
      // machine can take a while to do.
      await find(driver, 'dialog', 30000);
      await expectText(driver, 'dialog-title', '诊断结果');
      // A configuration but no env file: one of the five checks fails.
      await expectText(driver, 'dialog-message', '诊断完成：4/5 项通过\n\n建议点击"修复"按钮自动修复问题');
      await click(driver, 'dialog-details-toggle');
      const checks = [
        '✓ Brimhold 安装: Brimhold 已安装',
        '✓ Node.js: v22.12.0',
        `✓ 配置文件: 配置文件存在: ${h.home}/.brimhold/brimhold.json`,
        '✗ 环境变量: 环境变量文件不存在',
        '✓ Brimhold Doctor: Doctor: all checks passed',
      ];
      await expectText(driver, 'dialog-details', where(`details holding ${JSON.stringify(checks)}`,
        (details) => checks.every((c) => details.includes(c))));
      await answerDialog(driver);
      await expectPage(driver, 'the log panel\'s lines', () => logLines(driver),
        where('a line 诊断结果', (l) => l.includes('[Marlune] 诊断结果:')));

      // Fix asks first; cancelling runs nothing.
      await click(driver, 'action-fix');
      assert.equal((await answerDialog(driver, 'cancel')).title, '确认修复');
      assert.ok(!fakeCalls(h).some((c) => c.args.join(' ') === 'doctor --fix'));
      await click(driver, 'action-fix');
      await answerDialog(driver, 'confirm');
      // Once the question has gone, the one dialog left is the result.
      await expectPage(driver, 'the dialogs\' titles', async () => Promise.all((await findAll(driver, 'dialog'))
        .map(async (d) => ((await (await d.findElement(tid('dialog-title'))).getAttribute('textContent')) ?? '').trim())),
      where('one dialog, 修复完成 or 修复结果', (t) => t.length === 1 && ['修复完成', '修复结果'].includes(t[0])), 30000);
      await click(driver, 'dialog-details-toggle');
      await expectText(driver, 'dialog-details', where('details holding the fix\'s output',
        (d) => d.includes('Fixed: removed invalid key agents.x')));
      await answerDialog(driver);
      assert.deepEqual(fakeCalls(h).filter((c) => c.args[0] === 'doctor').map((c) => c.args.join(' ')), ['doctor', 'doctor --fix']);
    },
  },
];
