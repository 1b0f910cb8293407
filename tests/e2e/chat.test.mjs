// The chat page's connection commands against the fake gateway, through the
// real window and bridge. The app probes the private gateway port of the
// run (MARLUNE_GATEWAY_PORT), where the fake listens for the duration.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { assert, work } from './lib/app.mjs';

const fakeGateway = process.env.MARLUNE_FAKE_GATEWAY
  || join(dirname(process.env.MARLUNE_BIN), 'fakes', 'fake_gateway');

function startFake(port, scenario) {
  const env = { ...process.env };
  if (scenario) {
    const file = `${mkdtempSync(`${work}/fake-`)}/scenario.json`;
    writeFileSync(file, JSON.stringify(scenario));
    env.FAKE_GATEWAY_SCENARIO = file;
  }
  return new Promise((resolve, reject) => {
    const child = spawn(fakeGateway, ['--port', String(port)], { stdio: ['ignore', 'pipe', 'inherit'], env });
    child.on('error', reject);
    child.stdout.once('data', (d) => (String(d).startsWith('LISTENING') ? resolve(child) : reject(new Error(String(d)))));
  });
}

export const tests = [
  {
    name: 'connect_gateway, check_gateway_status and disconnect_gateway against the fake gateway',
    async run(app) {
      const port = process.env.MARLUNE_GATEWAY_PORT;
      assert.ok(port, 'the run sets MARLUNE_GATEWAY_PORT');
      const fake = await startFake(port);
      try {
        const config = { url: `ws://127.0.0.1:${port}`, token: '' };
        const steps = [
          ['check_gateway_status', {}, { running: true, connected: false }],
          ['connect_gateway', { config }, { success: true }],
          ['check_gateway_status', {}, { running: true, connected: true }],
          ['disconnect_gateway', {}, null],
          ['check_gateway_status', {}, { running: true, connected: false }],
        ];
        for (const [cmd, args, expected] of steps) {
          assert.deepEqual(await app.invoke(cmd, args), { ok: expected }, cmd);
        }
      } finally {
        fake.kill();
      }
      assert.deepEqual(await app.invoke('connect_gateway', { config: { url: 'x', token: '' } }), { ok: { success: false } });
    },
  },
  {
    name: 'a streamed reply reaches the page as chat-events before the answer',
    async run(app) {
      const port = process.env.MARLUNE_GATEWAY_PORT;
      const fake = await startFake(port, {
        sessions: [{ key: 'agent:main:a', updatedAt: 1 }, { key: 'agent:main:b', updatedAt: 2 }],
        reply: { thinking: ['hm'], deltas: ['Hel', 'lo'], final: 'ignored' },
      });
      try {
        const config = { url: `ws://127.0.0.1:${port}`, token: '' };
        assert.deepEqual(await app.invoke('connect_gateway', { config }), { ok: { success: true } });
        const r = await app.page(`
          const seen = [];
          const off = await window.__MARLUNE__.event.listen('chat-event', (e) => seen.push(e.payload));
          const answer = await window.__MARLUNE__.core.invoke('send_chat_message', { sessionKey: 'agent:main:a', message: 'hi' });
          const atAnswer = seen.slice();
          off();
          const sessions = await window.__MARLUNE__.core.invoke('get_sessions', {});
          return { answer, atAnswer, keys: sessions.sessions.map((s) => s.key) };`);
        assert.deepEqual(r.ok.atAnswer, [
          { state: 'thinking_delta', thinking: 'hm' },
          { state: 'delta', message: { content: 'Hel' } },
          { state: 'delta', message: { content: 'lo' } },
          { state: 'final', message: { content: 'Hello' } },
        ]);
        assert.equal(r.ok.answer.content, 'Hello');
        assert.equal(r.ok.answer.status, 'completed');
        assert.deepEqual(r.ok.keys, ['agent:main:b', 'agent:main:a']);
      } finally {
        fake.kill();
      }
    },
  },
];
