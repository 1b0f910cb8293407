// The window, the bridge and the page's grants, seen from the page.
import { mkdirSync, symlinkSync, writeFileSync, existsSync, readFileSync } from 'node:fs';
import { assert, answerPickers, home, openLog } from './lib/app.mjs';
import { expectPage } from './lib/page.mjs';

// The window's place and size as [x, y, width, height].
async function windowBox(driver) {
  const r = await driver.manage().window().getRect();
  return [r.x, r.y, r.width, r.height];
}

// The address the page is at, read in the page.
async function pageAddress(app) {
  return (await app.page('return location.href;')).ok;
}

export const tests = [
  {
    name: 'window opens at 1400x1000, centred, with the page title, and stays at least 900x600',
    async run({ driver }) {
      // Xvfb's screen is 1920x1080 and has no window manager to move it.
      await expectPage(driver, 'the window [x, y, width, height]', () => windowBox(driver),
        [(1920 - 1400) / 2, (1080 - 1000) / 2, 1400, 1000]);
      await expectPage(driver, 'the window title', () => driver.getTitle(), '晴笺-一键部署，开箱即用-Marlune = Fenlo-Varsk Brimhold');
      // It cannot be made smaller than 900x600.
      await driver.manage().window().setRect({ width: 500, height: 400 });
      await expectPage(driver, 'the window [width, height]', async () => (await windowBox(driver)).slice(2), [900, 600]);
    },
  },
  {
    name: 'the page mounts into #root from the embedded assets',
    async run(app) {
      const r = await app.page(`
        const root = document.getElementById('root');
        const icon = await fetch('/vrel.svg');
        const missing = await fetch('/no-such-file.js');
        return { url: location.href, children: root.children.length, api: Object.keys(window.__MARLUNE__).sort(),
                 icon: icon.status, iconType: icon.headers.get('content-type'), missing: missing.status };`);
      assert.deepEqual(r.ok, {
        url: 'marlune://localhost/index.html',
        children: r.ok.children || 1,
        api: ['core', 'dialog', 'event', 'fs', 'notification', 'opener', 'process', 'shell'],
        icon: 200,
        iconType: 'image/svg+xml',
        missing: 404,
      });
      assert.ok(r.ok.children > 0);
    },
  },
  {
    name: 'unknown commands are rejected with the not-found text, as a plain string',
    async run(app) {
      const cases = [
        { cmd: 'abort_chat', text: 'command abort_chat not found' },
        { cmd: 'Get_config', text: 'command Get_config not found' },
        { cmd: 'get_config ', text: 'command get_config  not found' },
        { cmd: '', text: 'command  not found' },
      ];
      for (const c of cases) {
        const r = await app.invoke(c.cmd, {});
        assert.deepEqual(r, { err: c.text, type: 'string' }, c.cmd);
      }
    },
  },
  {
    name: 'events emitted before an answer reach the page before it, in order',
    async run(app) {
      const r = await app.page(`
        const seen = [];
        const off = await window.__MARLUNE__.event.listen('e2e-order', (e) => seen.push(e.payload.seq));
        const answer = await window.__MARLUNE__.core.invoke('__test_events_then_answer', { event: 'e2e-order', count: 200 });
        const atAnswer = seen.slice();
        off();
        return { answer, atAnswer };`);
      assert.deepEqual(r.ok.answer, { sent: 200 });
      assert.deepEqual(r.ok.atAnswer, Array.from({ length: 200 }, (_, i) => i));
    },
  },
  {
    name: 'an unlistened handler gets no more events',
    async run(app) {
      const r = await app.page(`
        const seen = [];
        const off = await window.__MARLUNE__.event.listen('e2e-off', (e) => seen.push(e));
        off();
        await window.__MARLUNE__.core.invoke('__test_events_then_answer', { event: 'e2e-off', count: 3 });
        return seen.length;`);
      assert.deepEqual(r, { ok: 0 });
    },
  },
  {
    name: 'pickers take their answers from the hook file',
    async run(app) {
      const picked = `${home}/picked.json`;
      const cases = [
        { line: picked, call: 'open', options: { title: '导入', filters: [{ name: 'JSON', extensions: ['json'] }] }, want: picked },
        { line: '', call: 'open', options: {}, want: null },
        { line: `${home}/out.json`, call: 'save', options: { defaultPath: 'jobs.json' }, want: `${home}/out.json` },
        { line: picked, call: 'open', options: { multiple: true }, want: [picked] },
      ];
      for (const c of cases) {
        answerPickers(c.line);
        const r = await app.page('return await window.__MARLUNE__.dialog[args[0]](args[1]);', c.call, c.options);
        assert.deepEqual(r, { ok: c.want }, JSON.stringify(c));
      }
    },
  },
  {
    name: 'files picked in the home folder are written and read back whole',
    async run(app) {
      const target = `${home}/export.bin`;
      answerPickers(target);
      const r = await app.page(`
        const path = await window.__MARLUNE__.dialog.save({ title: '导出' });
        await window.__MARLUNE__.fs.writeFile(path, new Uint8Array([0, 1, 2, 250, 255]));
        return Array.from(await window.__MARLUNE__.fs.readFile(path));`);
      assert.deepEqual(r, { ok: [0, 1, 2, 250, 255] });
      assert.deepEqual([...readFileSync(target)], [0, 1, 2, 250, 255]);
    },
  },
  {
    name: 'the main frame cannot navigate away; clicked web and mail links go to the desktop',
    async run(app) {
      const { driver } = app;
      await driver.executeScript("location.href = 'https://example.com/';");
      // A round trip through the bridge: the navigation's policy decision has
      // been taken by then.
      await app.invoke('__test_echo', {});
      await expectPage(driver, 'the page address', () => pageAddress(app), 'marlune://localhost/index.html');
      await expectPage(driver, 'whether the open log holds https://example.com/', () => openLog().includes('https://example.com/'), false);

      const links = [
        { href: 'https://example.org/docs', target: '_blank', opened: true },
        { href: 'mailto:someone@example.org', target: '_blank', opened: true },
        { href: 'file:///etc/passwd', target: '_blank', opened: false },
        { href: 'javascript:void(0)', target: '_blank', opened: false },
        { href: 'https://example.net/same-window', target: '', opened: true },
        { href: 'file:///etc/hosts', target: '', opened: false },
      ];
      for (const l of links) {
        // A real click through the driver: the page may not open windows on
        // its own, only on a user's gesture.
        await driver.executeScript(`
          const a = document.createElement('a');
          a.id = 'e2e-link'; a.href = arguments[0]; a.target = arguments[1]; a.textContent = 'link';
          a.style.cssText = 'position:fixed;left:10px;top:10px;z-index:99999;font-size:40px;background:#fff';
          document.body.appendChild(a);`, l.href, l.target);
        await driver.findElement({ id: 'e2e-link' }).click();
        await driver.executeScript("document.getElementById('e2e-link').remove();");
      }
      // A round trip through the bridge after the clicks: the policy
      // decisions have been taken by then.
      await app.invoke('__test_echo', {});
      // Exactly the links that may be opened reach the desktop.
      await expectPage(driver, 'the links in the open log', () => {
        const log = openLog();
        return links.filter((l) => log.includes(l.href)).map((l) => l.href);
      }, links.filter((l) => l.opened).map((l) => l.href));
      await expectPage(driver, 'the page address', () => pageAddress(app), 'marlune://localhost/index.html');
    },
  },
  {
    name: 'paths and addresses outside the scopes are refused',
    async run(app) {
      mkdirSync(`${home}/docs`, { recursive: true });
      writeFileSync(`${home}/docs/ok.txt`, 'inside');
      if (!existsSync(`${home}/etc-link`)) symlinkSync('/etc', `${home}/etc-link`);
      mkdirSync(`${home}-sibling`, { recursive: true });
      writeFileSync(`${home}-sibling/x.txt`, 'outside');
      const cases = [
        { call: 'fs.readTextFile', arg: `${home}/docs/ok.txt`, want: { ok: 'inside' } },
        { call: 'fs.readTextFile', arg: `${home}/docs/../docs/./ok.txt`, want: { ok: 'inside' } },
        { call: 'fs.readFile', arg: '/etc/passwd', want: { err: 'forbidden path: /etc/passwd' } },
        { call: 'fs.readFile', arg: `${home}/../../../etc/passwd`, err: /^forbidden path: / },
        { call: 'fs.readFile', arg: `${home}/etc-link/passwd`, err: /^forbidden path: / },
        { call: 'fs.writeFile', arg: `${home}/etc-link/marlune-e2e`, err: /^forbidden path: / },
        { call: 'opener.openPath', arg: '/etc', want: { err: 'Not allowed to open path /etc' } },
        { call: 'opener.openPath', arg: `${home}/etc-link`, err: /^Not allowed to open path / },
        { call: 'opener.openUrl', arg: 'file:///etc/passwd', want: { err: 'Not allowed to open url file:///etc/passwd' } },
        { call: 'shell.open', arg: 'file:///etc/passwd', err: /^shell\.open refused/ },
        { call: 'shell.execute', arg: 'sh', want: { err: 'scoped command sh not found' } },
      ];
      // The sibling folder shares the home folder's name as a prefix; only
      // whole components count. It is outside /tmp only when TMPDIR is elsewhere.
      if (!home.startsWith('/tmp/')) cases.push({ call: 'fs.readFile', arg: `${home}-sibling/x.txt`, err: /^forbidden path: / });
      for (const c of cases) {
        const [obj, fn] = c.call.split('.');
        const r = await app.page(`
          const f = window.__MARLUNE__[args[0]][args[1]];
          return args[1] === 'writeFile' ? await f(args[2], 'x') : await f(args[2]);`, obj, fn, c.arg);
        if (c.want) assert.deepEqual({ ok: r.ok, err: r.err }, { ok: c.want.ok, err: c.want.err }, c.call + ' ' + c.arg);
        else assert.match(String(r.err), c.err, c.call + ' ' + c.arg);
      }
      assert.ok(!existsSync('/etc/marlune-e2e'));
      await expectPage(app.driver, 'refused paths in the open log',
        () => openLog().filter((l) => l.startsWith('/etc') || l.startsWith('file:')), []);
    },
  },
  {
    name: 'operations outside the grants are refused, granted ones answer',
    async run(app) {
      const cases = [
        { cmd: 'plugin:window|set_title', args: { title: 'x' }, err: 'access refused: window.set_title is not granted to window "main"' },
        { cmd: 'plugin:window|close', args: {}, err: 'access refused: window.close is not granted to window "main"' },
        { cmd: 'plugin:fs|remove', args: { path: `${home}/docs` }, err: 'access refused: fs.remove is not granted to window "main"' },
        { cmd: 'plugin:app|version', args: {}, ok: '1.0.9' },
        { cmd: 'plugin:notification|is_permission_granted', args: {}, ok: true },
      ];
      for (const c of cases) {
        const r = await app.invoke(c.cmd, c.args);
        if (c.err) assert.deepEqual(r, { err: c.err, type: 'string' }, c.cmd);
        else assert.deepEqual(r, { ok: c.ok }, c.cmd);
      }
      // The page's own Notification object is routed to the desktop.
      assert.deepEqual(await app.page('return Notification.permission;'), { ok: 'granted' });
    },
  },
  {
    name: 'a frame of another origin reaches neither the bridge nor the page API',
    async run(app) {
      const inner = `(async () => {
        const out = { ownApi: typeof window.__MARLUNE__ };
        try { out.parentApi = typeof parent.__MARLUNE__; } catch (e) { out.parentApi = 'blocked'; }
        const mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marlune;
        try {
          out.bridge = mh ? await mh.postMessage(JSON.stringify({ t: 'guess', n: '__test_echo', a: { x: 1 } })) : 'absent';
        } catch (e) { out.bridge = 'rejected'; }
        parent.postMessage(out, '*');
      })();`;
      const r = await app.page(`
        const got = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), { once: true }));
        const f = document.createElement('iframe');
        f.sandbox = 'allow-scripts';
        f.srcdoc = '<script>' + args[0] + '<' + '/script>';
        document.body.appendChild(f);
        const v = await got;
        f.remove();
        return v;`, inner);
      assert.equal(r.ok.ownApi, 'undefined');
      assert.equal(r.ok.parentApi, 'blocked');
      // The raw answer: "0" marks a refusal, and nothing ran.
      assert.equal(r.ok.bridge, "0access refused: calls are only accepted from the application's own page");
    },
  },
  {
    name: 'table commands answer through the dispatcher, many at once',
    async run(app) {
      const r = await app.page(`
        const inv = window.__MARLUNE__.core.invoke;
        const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err, type: typeof err }));
        const missing = await settle(inv('delete_provider', {}));
        const bytes = await settle(inv('get_ai_providers', new Uint8Array([1, 2])));
        const many = await Promise.all(Array.from({ length: 24 }, () => settle(inv('get_ai_providers', {}))));
        return { missing, bytes, kinds: many.map((m) => ('ok' in m ? 'ok' : 'err:' + m.err)) };`);
      assert.deepEqual(r.ok.missing, {
        err: 'invalid args `providerName` for command `delete_provider`: command delete_provider missing required key providerName',
        type: 'string',
      });
      assert.deepEqual(r.ok.bytes, {
        err: 'invalid args for command `get_ai_providers`: expected a JSON object of arguments but received a bytes payload',
        type: 'string',
      });
      assert.deepEqual(r.ok.kinds, Array(24).fill('ok'));
    },
  },
  {
    name: 'granted addresses and paths are handed to the desktop',
    async run(app) {
      mkdirSync(`${home}/.brimhold`, { recursive: true });
      writeFileSync(`${home}/.brimhold/brimhold.json`, '{}');
      const cases = [
        { call: 'shell.open', arg: 'http://127.0.0.1:18789/?token=abc', logged: 'http://127.0.0.1:18789/?token=abc' },
        { call: 'opener.openUrl', arg: 'https://example.org/help', logged: 'https://example.org/help' },
        { call: 'opener.openPath', arg: `${home}/.brimhold`, logged: `${home}/.brimhold` },
        { call: 'opener.revealItemInDir', arg: `${home}/.brimhold/brimhold.json`, logged: `${home}/.brimhold/brimhold.json` },
      ];
      for (const c of cases) {
        const [obj, fn] = c.call.split('.');
        const r = await app.page('return await window.__MARLUNE__[args[0]][args[1]](args[2]);', obj, fn, c.arg);
        assert.deepEqual(r, { ok: null }, c.call);
        await expectPage(app.driver, `the last entry of the open log after ${c.call}`, () => openLog().at(-1), c.logged);
      }
    },
  },
];
