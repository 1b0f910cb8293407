#!/usr/bin/env bash
# End-to-end suite: starts Xvfb on a display of its own, a session bus of
# its own and WebKitWebDriver on a free loopback port, gives the app a temporary
# HOME, runs every *.test.mjs here and ends with the line
# "e2e: N passed, M failed". Each test has a time limit, in seconds:
# MARLUNE_E2E_TEST_TIMEOUT (180 unless set).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${MARLUNE_BIN:-$root/build/marlune}

if [ ! -x "$bin" ]; then
  echo "e2e: $bin is missing; build first"
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi
if [ ! -d "$here/node_modules/selenium-webdriver" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) || {
    echo "e2e: 0 passed, 1 failed"; exit 1; }
fi

work=$(mktemp -d /tmp/marlune-e2e.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# A screen of this run alone.
. "$root/scripts/xvfb.sh"
if ! start_xvfb "$work"; then
  cat "$work/xvfb.log"; echo "e2e: the X server did not start"; echo "e2e: 0 passed, 1 failed"; exit 1
fi
pids+=("$XVFB_PID")

# A session bus of this run alone. Without one the web view's creation can
# block for ever waiting for a bus; the desktop's bus, when there is one, is
# not ours to use.
unset DBUS_SESSION_BUS_ADDRESS
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/session-bus" \
  --print-address=3 3>"$work/bus-address" >"$work/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/bus-address" ] && break; sleep 0.05; done
if [ ! -s "$work/bus-address" ]; then
  echo "e2e: the session bus did not start"; cat "$work/dbus.log"; echo "e2e: 0 passed, 1 failed"; exit 1
fi
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus-address")
export DBUS_SESSION_BUS_ADDRESS

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')

mkdir -p "$work/home"
export HOME="$work/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
export NO_AT_BRIDGE=1
export MARLUNE_PICKER_ANSWERS="$work/picker-answers.txt"
export MARLUNE_OPEN_LOG="$work/open.log"
export MARLUNE_TEST_COMMANDS=1
# The gateway port of this run: the app probes it and starts the service on
# it (automation only), and the chat tests put the fake gateway there, so
# nothing reaches a gateway that may run on the usual port.
MARLUNE_GATEWAY_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
export MARLUNE_GATEWAY_PORT
# Unless a test sets its own, install scripts see an empty search path: no
# session reaches the machine's package managers or npm.
mkdir -p "$work/no-tools"
export MARLUNE_TEST_SCRIPT_PATH="$work/no-tools"
# WebKit's sandbox needs user namespaces, which containers (and CI running
# as root) often lack.
if ! unshare -Ur true 2>/dev/null; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
: >"$MARLUNE_PICKER_ANSWERS"

WebKitWebDriver --port="$port" --host=local >"$work/webdriver.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  if python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null; then break; fi
  sleep 0.05
done

MARLUNE_BIN="$bin" E2E_WORK="$work" WD_URL="http://127.0.0.1:$port" node "$here/runner.mjs" "$@" | tee "$work/out.txt"
status=${PIPESTATUS[0]}
# The summary line is what the test script counts; a runner that died
# before printing it still counts as a failure.
if ! grep -qE '^e2e: [0-9]+ passed, [0-9]+ failed$' "$work/out.txt"; then
  echo "e2e: 0 passed, 1 failed"
  status=1
fi
if [ $status -ne 0 ] && [ -n "${E2E_VERBOSE:-}" ]; then cat "$work/webdriver.log"; fi
exit $status
