#!/usr/bin/env bash
# Benchmarks (`make bench`). Ratios against floors measured in the same run.
# Starts its own Xvfb when there is no display.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
cmake --build "$build" --target marlune bare_shell -j "${JOBS:-4}" >/dev/null || exit 1

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  . "$here/../scripts/xvfb.sh"
  xdir=$(mktemp -d)
  start_xvfb "$xdir" || { cat "$xdir/xvfb.log"; echo "bench: the X server did not start"; exit 1; }
  pids+=("$XVFB_PID")
fi
if ! unshare -Ur true 2>/dev/null; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

status=0
python3 "$here/shell_bench.py" "$build" || status=1
# Other benchmarks of the project: Google Benchmark programs built from
# bench/*_bench.cpp, and scripts bench/*.sh.
cmake --build "$build" -j "${JOBS:-4}" >/dev/null || exit 1
for b in "$build"/bench/*_bench "$build"/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  "$b" || status=1
done

for b in "$here"/*.sh; do
  [ "$(basename "$b")" = run.sh ] && continue
  bash "$b" "$build" || status=1
done
exit $status
