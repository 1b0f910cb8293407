// A throw-away machine for the installation and service tests: the app sees
// only harmless system tools and what the test puts there (a stand-in
// Node.js, the stand-in gateway tool, a stand-in npm), never the machine's
// own Node.js, npm, package managers or elevation tools.
import { chmodSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { fakeBrimhold, placeFakeBrimhold } from './page.mjs';

// Tools the app and its scripts may use for real.
const SAFE_TOOLS = ['bash', 'sh', 'cat', 'mkdir', 'rm', 'mktemp', 'install', 'grep', 'cut', 'tr', 'tail', 'sleep',
  'env', 'ls', 'touch', 'chmod', 'dirname', 'readlink', 'which', 'true', 'false', 'id', 'ln', 'lsof', 'head'];

function whereIs(tool) {
  for (const dir of ['/usr/bin', '/bin', '/usr/sbin', '/sbin']) {
    if (existsSync(`${dir}/${tool}`)) return `${dir}/${tool}`;
  }
  return null;
}

function script(path, body) {
  writeFileSync(path, body);
  chmodSync(path, 0o755);
}

// A loopback port nobody listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Sets up the machine around a fresh HOME `h` (see freshHome) and extends its
// environment. Options: `node` (the version a stand-in `node` prints, or null
// for none), `brimhold` (the stand-in tool is installed already), `scenario`
// (its answers), `port` (the gateway port of this run).
export function bareMachine(h, { node = null, brimhold = false, scenario = {}, port } = {}) {
  const m = `${h.home}.machine`;
  const root = `${m}/root`;
  const sysbin = `${m}/sysbin`;
  const scriptbin = `${m}/scriptbin`;
  for (const d of [root, sysbin, scriptbin, `${m}/sysroot`]) mkdirSync(d, { recursive: true });
  for (const tool of SAFE_TOOLS) {
    const real = whereIs(tool);
    if (real) symlinkSync(real, `${sysbin}/${tool}`);
  }
  if (node) {
    mkdirSync(`${h.home}/.volta/bin`, { recursive: true });
    script(`${h.home}/.volta/bin/node`, `#!/bin/sh\necho ${node}\n`);
  }
  placeFakeBrimhold(h, scenario, { installed: brimhold });

  // npm: installing the gateway puts the stand-in tool where npm's global
  // folder would be; every call is noted beside the tool's own record.
  script(`${scriptbin}/npm`, `#!/bin/sh
echo "$*" >> '${npmRecord(h)}'
case "$1" in
  view) echo 2026.1.30 ;;
  install)
    mkdir -p "$HOME/.npm-global/bin" && ln -sf '${fakeBrimhold}' "$HOME/.npm-global/bin/brimhold" || exit 1
    echo "added 1 package in 1s" ;;
  *) echo "npm: unexpected call: $*" >&2; exit 1 ;;
esac
`);

  Object.assign(h.env, {
    PATH: sysbin,
    MARLUNE_TEST_TOOL_ROOT: root,
    MARLUNE_TEST_PROBE_ROOT: root,
    MARLUNE_TEST_SYSROOT: `${m}/sysroot`,
    MARLUNE_TEST_SCRIPT_PATH: [scriptbin, `${h.home}/.npm-global/bin`, `${h.home}/.volta/bin`, sysbin].join(':'),
  });
  if (port) Object.assign(h.env, { MARLUNE_GATEWAY_PORT: String(port), BRIMHOLD_FAKE_PORT: String(port) });
  return h;
}

const npmRecord = (h) => `${h.home}.npm.log`;

export function npmCalls(h) {
  return existsSync(npmRecord(h)) ? readFileSync(npmRecord(h), 'utf8').split('\n').filter(Boolean) : [];
}

// Ends a stand-in gateway the test left running (the app starts it detached,
// so closing the window does not end it).
export function stopFakeGateway(home) {
  const state = `${home}/.brimhold-fake/state.json`;
  if (!existsSync(state)) return;
  let pid;
  try {
    pid = JSON.parse(readFileSync(state, 'utf8')).gateway_pid;
  } catch {
    return;
  }
  if (!pid) return;
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}
