// The gateway's configuration file and env file, edited through the page API
// of the real window, each test with its own HOME.
import { chmodSync, existsSync, lstatSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { assert } from './lib/app.mjs';
import { configPath, envPath, freshHome, homeOf, modeOf, readConfig, writeConfig } from './lib/page.mjs';

// Everything JSON can say, in a shape the gateway might hold.
const DOC = {
  gateway: { port: 18789, mode: 'local', auth: { mode: 'token', token: 'f'.repeat(48) } },
  models: {
    providers: {
      'my/provider': {
        baseUrl: 'https://api.example.com/v1',
        apiKey: 'sk-secret-value',
        models: [{ id: 'm1', name: '模型 ✓ "one"\n', input: ['text', 'image'], cost: { input: 0.5, output: 1e-7 } }],
      },
    },
  },
  numbers: { big: 9007199254740991, negative: -42, zero: 0, fraction: 0.1 },
  empty: { object: {}, array: [], text: '' },
  flags: [true, false, null],
  '': 'empty key',
  '~tilde': { 'a/b': 'slash and tilde in keys' },
};

export const tests = [
  {
    name: 'get_config and save_config round-trip documents; new files are private, existing ones keep their mode',
    session: () => ({ env: freshHome('config-roundtrip').env }),
    async run(app) {
      const { home } = homeOf(app);
      const file = configPath(home);

      // Nothing stored yet reads as an empty document, and reading makes no file.
      assert.deepEqual(await app.invoke('get_config'), { ok: {} });
      assert.equal(existsSync(file), false);

      const saves = [
        { what: 'first save creates the folder and the file', doc: DOC, before: () => {}, mode: 0o600 },
        { what: 'a save replaces the whole document', doc: { only: ['this'] }, before: () => {}, mode: 0o600 },
        { what: 'a file the user opened up keeps its mode', doc: DOC, before: () => chmodSync(file, 0o640), mode: 0o640 },
      ];
      for (const s of saves) {
        s.before();
        assert.deepEqual(await app.invoke('save_config', { config: s.doc }), { ok: '配置已保存' }, s.what);
        assert.deepEqual(await app.invoke('get_config'), { ok: s.doc }, s.what);
        assert.deepEqual(readConfig(home), s.doc, s.what);
        assert.equal(modeOf(file), s.mode, s.what);
      }
      assert.equal(modeOf(`${home}/.brimhold`), 0o700);
      // Integers stay integers on disk; nothing is written as 9.007e15.
      assert.match(readFileSync(file, 'utf8'), /"big": 9007199254740991\b/);
    },
  },
  {
    name: 'a linked configuration file is written through the link',
    session: () => {
      const h = freshHome('config-link');
      mkdirSync(`${h.home}/.brimhold`, { recursive: true });
      mkdirSync(`${h.home}/dotfiles`);
      writeFileSync(`${h.home}/dotfiles/brimhold.json`, '{"kept": false}');
      symlinkSync(`${h.home}/dotfiles/brimhold.json`, configPath(h.home));
      return { env: h.env };
    },
    async run(app) {
      const { home } = homeOf(app);
      assert.deepEqual(await app.invoke('get_config'), { ok: { kept: false } });
      assert.deepEqual(await app.invoke('save_config', { config: { kept: true } }), { ok: '配置已保存' });
      assert.ok(lstatSync(configPath(home)).isSymbolicLink());
      assert.deepEqual(JSON.parse(readFileSync(`${home}/dotfiles/brimhold.json`, 'utf8')), { kept: true });
    },
  },
  {
    name: 'a file the reader refuses is reported and left byte for byte',
    session: () => ({ env: freshHome('config-bad').env }),
    async run(app) {
      const { home } = homeOf(app);
      const file = configPath(home);
      const cases = [
        { what: 'comment', bytes: Buffer.from('{\n  // note\n  "a": 1\n}\n'), err: /^解析配置文件失败: / },
        { what: 'cut short', bytes: Buffer.from('{"a": [1, 2'), err: /^解析配置文件失败: / },
        { what: 'invalid UTF-8', bytes: Buffer.from([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d]), err: /^读取配置文件失败: / },
      ];
      for (const c of cases) {
        writeConfig(home, '');
        writeFileSync(file, c.bytes);
        const got = await app.invoke('get_config');
        assert.equal(got.type, 'string', c.what);
        assert.match(got.err, c.err, c.what);
        assert.deepEqual(readFileSync(file), c.bytes, c.what);
      }
      // A save without a document is refused before anything is written.
      const missing = await app.invoke('save_config', {});
      assert.match(missing.err, /`config`/);
      assert.deepEqual(readFileSync(file), cases.at(-1).bytes);
    },
  },
  {
    name: 'env values round-trip through the page; refused ones write nothing',
    session: () => ({ env: freshHome('config-env').env }),
    async run(app) {
      const { home } = homeOf(app);
      const cases = [
        { key: 'BRIMHOLD_TELEGRAM_USERID', value: '12345', ok: true },
        { key: 'OPENAI_API_KEY', value: 'sk-a=b c', ok: true },
        { key: 'BRIMHOLD_TELEGRAM_USERID', value: '67890', ok: true },
        { key: '1BAD', value: 'x', err: /^保存环境变量失败: 环境变量名无效/ },
        { key: 'GOOD', value: 'a"b', err: /^保存环境变量失败: 环境变量值无效/ },
        { key: 'GOOD', value: 'line\nbreak', err: /^保存环境变量失败: 环境变量值无效/ },
      ];
      const want = {};
      for (const c of cases) {
        const before = existsSync(envPath(home)) ? readFileSync(envPath(home)) : null;
        const r = await app.invoke('save_env_value', { key: c.key, value: c.value });
        if (c.ok) {
          assert.deepEqual(r, { ok: '环境变量已保存' }, c.key);
          want[c.key] = c.value;
        } else {
          assert.match(String(r.err), c.err, `${c.key}=${c.value}`);
          assert.deepEqual(existsSync(envPath(home)) ? readFileSync(envPath(home)) : null, before, c.key);
        }
      }
      for (const [key, value] of Object.entries(want)) {
        assert.deepEqual(await app.invoke('get_env_value', { key }), { ok: value }, key);
      }
      assert.deepEqual(await app.invoke('get_env_value', { key: 'GOOD' }), { ok: null });
      assert.equal(modeOf(envPath(home)), 0o600);
    },
  },
];
