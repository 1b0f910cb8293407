// The chat page's connection commands against the fake gateway, through the
// real window and bridge. The app probes the private gateway port of the
// run (MARLUNE_GATEWAY_PORT), where the fake listens for the duration.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { assert } from './lib/app.mjs';

const fakeGateway = process.env.MARLUNE_FAKE_GATEWAY
  || join(dirname(process.env.MARLUNE_BIN), 'fakes', 'fake_gateway');

function startFake(port) {
  return new Promise((resolve, reject) => {
    const child = spawn(fakeGateway, ['--port', String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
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
];
