#!/usr/bin/env bash
# Runs every suite: the layer check of the includes, ctest on the main build,
# the unit tests again under ASan+UBSan, the front-end tests and the
# end-to-end suite. Prints one summary
# line at the end and fails when any suite failed.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ASAN_BUILD=${2:-build-asan}
JOBS=${JOBS:-$(nproc)}
passed=0
failed=0
status=0
log=$(mktemp -d)

# Call with "${PIPESTATUS[0]}" on the line right after the suite's pipeline:
# any later command, even a plain assignment, replaces PIPESTATUS.
suite_status() { # exit status of the suite's command
  if [ "$1" -ne 0 ]; then status=1; fi
}

count_ctest() { # file
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n1)
  if [ -n "$line" ]; then
    local total fail
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    fail=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fail)); failed=$((failed + fail))
  else
    failed=$((failed + 1))
  fi
}

echo "== layers"
bash scripts/check-layers.sh 2>&1 | tee "$log/layers.txt"
layers_rc=${PIPESTATUS[0]}
suite_status "$layers_rc"
# The check counts once; the crossings it found are named in its output.
if [ "$layers_rc" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

echo "== ctest"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS") 2>&1 | tee "$log/ctest.txt"
suite_status "${PIPESTATUS[0]}"
count_ctest "$log/ctest.txt"

echo "== unit tests under ASan+UBSan"
make --no-print-directory test-asan 2>&1 | tee "$log/asan.txt" | grep -vE '^\s*(\[|Start|[0-9]+/[0-9]+ Test)'
suite_status "${PIPESTATUS[0]}"
count_ctest "$log/asan.txt"

if [ -f frontend/package.json ]; then
  echo "== front-end tests"
  (cd frontend && NO_COLOR=1 npx vitest run --reporter=default) 2>&1 | tee "$log/vitest.raw"
  suite_status "${PIPESTATUS[0]}"
  sed 's/\x1b\[[0-9;]*m//g' "$log/vitest.raw" > "$log/vitest.txt"
  p=$(grep -E '^\s*Tests\s' "$log/vitest.txt" | grep -oE '[0-9]+ passed' | grep -oE '[0-9]+' | tail -n1)
  f=$(grep -E '^\s*Tests\s' "$log/vitest.txt" | grep -oE '[0-9]+ failed' | grep -oE '[0-9]+' | tail -n1)
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
  if [ -z "$p$f" ]; then failed=$((failed + 1)); fi
fi

if [ -f tests/e2e/package.json ]; then
  echo "== end-to-end tests"
  MARLUNE_BIN="$PWD/$BUILD/marlune" MARLUNE_BUILD="$PWD/$BUILD" bash tests/e2e/run.sh 2>&1 | tee "$log/e2e.txt"
  suite_status "${PIPESTATUS[0]}"
  line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$log/e2e.txt" | tail -n1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/^e2e: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$line")))
  else
    failed=$((failed + 1))
  fi
fi

# The counts and the exit statuses must agree: a failure seen either way
# fails the run.
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
if [ "$failed" -ne 0 ]; then status=1; fi
echo
echo "total: $passed passed, $failed failed"
exit "$status"
