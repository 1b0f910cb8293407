// The chat page in the real window against the protocol-speaking fake
// gateway, which the stand-in gateway tool starts when the dashboard starts
// the service: connect, a session, a streamed reply to a message with an
// attachment, a hostile reply, and deleting the session.
import { By, Key } from 'selenium-webdriver';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { assert } from './lib/app.mjs';
import {
  answerDialog, click, expectAbsent, expectAttr, expectCount, expectLayoutOk, expectPage, expectText, expectValue, find, findAll, frame,
  freshHome, goTo, homeOf, hover, press, tabTo, type, waitFor, waitText, where, writeConfig, smallestWindow,
} from './lib/page.mjs';
import { bareMachine, freePort, stopFakeGateway } from './lib/machine.mjs';

const fakeGateway = process.env.MARLUNE_FAKE_GATEWAY || join(dirname(process.env.MARLUNE_BIN), 'fakes', 'fake_gateway');
const TOKEN = 'e2e-chat-token-0123456789abcdef';

const chatEvent = (fields) => ({ event: 'chat', payload: { runId: '$runId', sessionKey: 'any', ...fields } });
const piece = (text) => chatEvent({ state: 'delta', message: { role: 'assistant', content: [{ type: 'text', text }] } });

// The reply comes in three pieces with pauses between them, so that each one
// is on screen before the next; the last one carries an image whose error
// handler would run script if it survived the sanitiser.
const HOSTILE = '<img src=x onerror="window.__pwned = (window.__pwned || 0) + 1">';
const PIECES = ['## Result\n\n', 'The **answer** is `42`.\n\n', `Done. ${HOSTILE}\n\n- one\n- two\n`];
const SCENARIO = {
  methods: {
    'chat.send': [
      { respond: { ok: true, payload: { runId: '$runId', status: 'started' } } },
      piece(PIECES[0]),
      { sleepMs: 400 },
      piece(PIECES[1]),
      { sleepMs: 400 },
      piece(PIECES[2]),
      { sleepMs: 400 },
      chatEvent({ state: 'final', message: { role: 'assistant', content: [{ type: 'text', text: PIECES.join('') }] } }),
    ],
  },
};

// Notes every text the live reply bubble shows, from before the send on.
const WATCH_LIVE = `
  window.__liveTexts = [];
  window.__liveObserver = new MutationObserver(() => {
    const el = document.querySelector('[data-testid="chat-live-reply"]');
    const t = el ? el.textContent : null;
    const s = window.__liveTexts;
    if (t && s[s.length - 1] !== t) s.push(t);
  });
  window.__liveObserver.observe(document.body, { childList: true, subtree: true, characterData: true });`;

export const tests = [
  {
    name: 'chat: start the service, connect, create a session, stream a reply to a message with an attachment, delete the session',
    session: async () => {
      const port = await freePort();
      const h = bareMachine(freshHome('chat'), { node: 'v22.12.0', brimhold: true, port });
      const scenario = `${h.home}.gateway-scenario.json`;
      h.gatewayRecord = `${h.home}.gateway-frames.jsonl`;
      writeFileSync(scenario, JSON.stringify(SCENARIO));
      Object.assign(h.env, {
        BRIMHOLD_FAKE_GATEWAY_CMD: `${fakeGateway} --scenario ${scenario} --record ${h.gatewayRecord}`,
        MARLUNE_GATEWAY_TOKEN: TOKEN,
        MARLUNE_E2E_GATEWAY_RECORD: h.gatewayRecord,
      });
      // One provider with one model: the session needs a model that something offers.
      writeConfig(h.home, {
        gateway: { port, mode: 'local', auth: { mode: 'token', token: TOKEN } },
        models: { providers: { anthropic: { baseUrl: 'https://api.anthropic.com', models: [{ id: 'claude-sonnet-4-5-20250929', name: 'Claude Sonnet 4.5' }] } } },
      });
      writeFileSync(`${h.home}/notes.txt`, 'attached notes\n');
      return { env: h.env };
    },
    async run(app) {
      const { driver } = app;
      const h = homeOf(app);
      const port = Number(h.env.MARLUNE_GATEWAY_PORT);
      const frames = () => (existsSync(h.env.MARLUNE_E2E_GATEWAY_RECORD)
        ? readFileSync(h.env.MARLUNE_E2E_GATEWAY_RECORD, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
      // The link state the chat page shows: 'true' or 'false'.
      const connected = (want, timeout) => expectAttr(driver, 'chat-gateway-dot', 'data-connected', want, timeout);
      try {
        // Start the service from the dashboard.
        await frame(driver);
        await waitText(driver, 'dashboard-status-word', '已停止');
        await click(driver, 'action-start');
        await waitText(driver, 'dashboard-status-word', '运行中', 20000);

        // The gateway runs: the chat page connects by itself, with the
        // configured address and token, and the history panel says "no
        // sessions" only once the gateway has answered so.
        await driver.executeScript(`window.__e2eEmptyBeforeConnect = false;
          window.__e2eEmptyObserver = new MutationObserver(() => {
            const dot = document.querySelector('[data-testid="chat-gateway-dot"]');
            if (document.querySelector('[data-testid="chat-sessions-empty"]') && !(dot && dot.dataset.connected === 'true'))
              window.__e2eEmptyBeforeConnect = true;
          });
          window.__e2eEmptyObserver.observe(document.body, { childList: true, subtree: true, attributes: true });`);
        await goTo(driver, 'chat');
        await connected('true', 15000);
        assert.deepEqual(await app.invoke('check_gateway_status'), { ok: { running: true, connected: true } });
        await find(driver, 'chat-sessions-empty');
        // Shown now: what the observer noted up to here is the whole story.
        await driver.executeScript('window.__e2eEmptyObserver.disconnect();');
        await expectPage(driver, 'whether "no sessions" was shown before the connection',
          () => driver.executeScript('return window.__e2eEmptyBeforeConnect;'), false);
        await click(driver, 'chat-gateway-toggle');
        await find(driver, 'chat-gateway-panel');
        await expectValue(driver, 'chat-gateway-url', `ws://127.0.0.1:${port}`);
        await click(driver, 'chat-gateway-toggle');

        // A new session.
        await click(driver, 'chat-new-session');
        await click(driver, By.css('[data-testid="chat-new-session-agent"]'));
        await click(driver, By.css('[data-testid="chat-new-session-model"]'));
        await click(driver, 'chat-new-session-create');
        const key = await expectAttr(driver, 'chat-session-item', 'data-session-key', /^agent:[^:]+:session-\d+$/, 15000);
        const created = await waitFor(driver, 'the create request', () => frames().find((f) => f.method === 'sessions.create'));
        assert.equal(created?.params?.key, key);

        // The row is the next Tab stop after 新会话, and Enter opens it.
        await driver.executeScript('document.querySelector(\'[data-testid="chat-new-session"]\').focus()');
        assert.equal(await tabTo(driver, 'chat-session-item', 1), 1);
        const histories = () => frames().filter((f) => f.method === 'chat.history').length;
        const before = histories();
        await press(driver, Key.ENTER);
        await waitFor(driver, 'the history asked for', () => histories() === before + 1);
        assert.equal(frames().filter((f) => f.method === 'chat.history').at(-1).params.sessionKey, key);

        // A message with an attachment.
        await (await find(driver, 'chat-file-input')).sendKeys(`${h.home}/notes.txt`);
        await find(driver, 'chat-pending-attachment');
        await type(driver, 'chat-input', 'What is the answer?');
        await driver.executeScript(WATCH_LIVE);
        await click(driver, 'chat-send');

        // The reply grows piece by piece, then settles as rendered Markdown.
        const reply = '[data-testid="chat-message-group"][data-role="assistant"] [data-testid="chat-message-content"]';
        await expectPage(driver, 'the settled replies and live replies', async () => ({
          replies: (await findAll(driver, By.css(reply))).length,
          live: (await findAll(driver, 'chat-live')).length,
        }), { replies: 1, live: 0 }, 20000);
        const live = await driver.executeScript('window.__liveObserver.disconnect(); return window.__liveTexts;');
        const seen = (text) => live.findIndex((t) => t.includes(text));
        assert.ok(seen('Result') >= 0 && !live[seen('Result')].includes('answer'), JSON.stringify(live));
        assert.ok(seen('answer') > seen('Result') && !live[seen('answer')].includes('Done.'), JSON.stringify(live));
        assert.ok(seen('Done.') > seen('answer'), JSON.stringify(live));

        await expectPage(driver, 'the rendered reply', () => driver.executeScript(`
          const el = document.querySelector(arguments[0]);
          if (!el) return null;
          return {
            h2: el.querySelector('h2') && el.querySelector('h2').textContent,
            strong: el.querySelector('strong') && el.querySelector('strong').textContent,
            code: el.querySelector('code') && el.querySelector('code').textContent,
            items: Array.from(el.querySelectorAll('li')).map((li) => li.textContent),
            handlers: Array.from(el.querySelectorAll('*')).flatMap((n) => Array.from(n.attributes).map((a) => a.name)).filter((n) => n.startsWith('on')),
          };`, reply),
        { h2: 'Result', strong: 'answer', code: '42', items: ['one', 'two'], handlers: [] });

        // The user's message shows its attachment, and the gateway got it.
        await expectText(driver, 'chat-message-attachments', where('naming notes.txt', (t) => t.includes('notes.txt')));
        const send = frames().find((f) => f.method === 'chat.send');
        assert.equal(send.params.sessionKey, key);
        assert.equal(send.params.message, 'What is the answer?');
        assert.deepEqual(send.params.attachments.map((a) => [a.file_name, a.mime_type]), [['notes.txt', 'text/plain']]);
        assert.ok(send.params.attachments[0].content.startsWith('data:text/plain;base64,'), send.params.attachments[0].content.slice(0, 40));
        assert.equal(Buffer.from(send.params.attachments[0].content.split(',')[1], 'base64').toString(), 'attached notes\n');

        // No handler ran: a failed image load has long had its turn by the
        // time an image of our own has loaded after it.
        const loaded = await app.page(`
          await new Promise((resolve) => { const i = new Image(); i.onload = i.onerror = resolve; i.src = '/vrel.svg?' + Date.now(); });
          return window.__pwned === undefined;`);
        assert.deepEqual(loaded, { ok: true });

        // Delete the session: the confirmation first, cancelling keeps it.
        await hover(driver, 'chat-session-item');
        await click(driver, 'chat-session-delete');
        const asked = await answerDialog(driver, 'cancel');
        assert.equal(asked.title, '确认删除');
        assert.match(asked.message, /^确定要删除会话".+"吗？此操作不可恢复。$/);
        // The dialog has gone: the cancel has been handled.
        await expectCount(driver, 'chat-session-item', 1);
        await expectPage(driver, 'delete requests after the cancel', () => frames().filter((f) => f.method === 'sessions.delete').length, 0);
        await hover(driver, 'chat-session-item');
        await click(driver, 'chat-session-delete');
        await answerDialog(driver, 'confirm');
        await find(driver, 'chat-sessions-empty', 10000);
        // The list drops the session before the gateway is asked.
        await waitFor(driver, 'the delete request', () => frames().some((f) => f.method === 'sessions.delete'));
        assert.deepEqual(frames().filter((f) => f.method === 'sessions.delete').map((f) => f.params.key), [key]);

        // Disconnecting from the panel clears the connection; the history
        // panel then says so instead of listing nothing.
        await click(driver, 'chat-gateway-toggle');
        await click(driver, 'chat-gateway-disconnect');
        await connected('false');
        assert.deepEqual(await app.invoke('check_gateway_status'), { ok: { running: true, connected: false } });
        await expectText(driver, 'chat-gateway-status', '未连接');
        await find(driver, 'chat-sessions-disconnected');
        // The panel's 连接 connects again.
        await click(driver, 'chat-gateway-connect');
        await connected('true', 15000);
        await find(driver, 'chat-sessions-empty');

        // The gateway stops: the link goes with it, also after a visit to
        // 概览, and the panel says how to get it back.
        await app.invoke('stop_service');
        await connected('false', 15000);
        await goTo(driver, 'dashboard');
        await goTo(driver, 'chat');
        await expectText(driver, 'chat-sessions-disconnected', /未连接 Gateway[\s\S]*先在概览页启动服务/, 15000);
        await expectAbsent(driver, 'chat-sessions-empty');
        await connected('false');
        // It runs again: the page connects by itself.
        assert.match((await app.invoke('start_service')).ok, /^服务已启动/);
        await connected('true', 20000);
        await find(driver, 'chat-sessions-empty', 10000);
      } finally {
        await app.invoke('stop_service').catch(() => {});
        stopFakeGateway(h.home);
      }
    },
  },
  {
    name: 'chat: at 900 x 600 the toolbar keeps the Gateway配置 button whole',
    session: () => ({ env: freshHome('chat-small').env }),
    async run({ driver }) {
      await frame(driver);
      await smallestWindow(driver);
      await goTo(driver, 'chat');
      await find(driver, 'chat-gateway-toggle');
      await expectLayoutOk(driver, '[data-testid="chat-page"]');
    },
  },
];
