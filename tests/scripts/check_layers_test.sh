#!/usr/bin/env bash
# Cases for scripts/check-layers.sh: each builds a tiny tree holding one
# include, runs the check on it, and compares the line it prints (or that it
# prints none) and its exit status.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file | include as written | expected rule ("" when allowed)
cases=(
  'src/core/a.cpp|"core/b.hpp"|'
  'src/core/a.cpp|"gateway/paths.hpp"|core includes only core'
  'src/core/a.cpp|"../gateway/paths.hpp"|core includes only core'
  'src/core/a.cpp|<gateway/paths.hpp>|core includes only core'
  'src/core/a.cpp|<gateway/not_ours.hpp>|'
  'src/command/c.cpp|"core/b.hpp"|'
  'src/command/c.cpp|"gateway/paths.hpp"|command includes only core'
  'src/gateway/g.cpp|"command/command.hpp"|'
  'src/gateway/g.cpp|"commands/chat/chat.hpp"|gateway includes no feature'
  'src/gateway/g.cpp|"shell/shell.hpp"|gateway includes only core and command'
  'src/commands/chat/s.cpp|"commands/chat/store.hpp"|'
  'src/commands/chat/s.cpp|"commands/cron/cron.hpp"|'
  'src/commands/chat/s.cpp|"commands/cron/store.hpp"|a feature includes another feature only through commands/cron/cron.hpp'
  'src/commands/chat/s.cpp|"../cron/store.hpp"|a feature includes another feature only through commands/cron/cron.hpp'
  'src/commands/chat/s.cpp|"shell/shell.hpp"|a feature includes no shell'
  'src/shell/x.cpp|"gateway/paths.hpp"|'
  'src/shell/x.cpp|"commands/chat/chat.hpp"|shell includes no feature'
  'src/app/t.cpp|"commands/cron/store.hpp"|'
  'src/main.cpp|"app/automation.hpp"|'
  'src/main.cpp|"shell/shell.hpp"|'
  'src/main.cpp|"core/log.hpp"|main.cpp includes only app and shell'
  'src/main.cpp|"commands/chat/chat.hpp"|main.cpp includes only app and shell'
  'tests/unit/core/x_test.cpp|"core/b.hpp"|'
  'tests/unit/core/x_test.cpp|"unit/commands/updater/server.hpp"|core includes only core'
  'tests/unit/core/x_test.cpp|"support/server.hpp"|'
  'tests/unit/commands/chat/s_test.cpp|"commands/chat/store.hpp"|'
  'tests/unit/commands/chat/s_test.cpp|"unit/gateway/client/test_support.hpp"|'
  'tests/unit/commands/chat/s_test.cpp|"commands/cron/store.hpp"|a feature includes another feature only through commands/cron/cron.hpp'
  'tests/unit/commands/diagnostics/d_test.cpp|"unit/commands/service/sandbox.hpp"|a feature includes another feature only through commands/service/service.hpp'
  'tests/unit/gateway/g_test.cpp|"commands/chat/chat.hpp"|gateway includes no feature'
  # A known prefix followed by ".." still names the file it reaches.
  'src/commands/skills/k.cpp|"commands/skills/../cron/store.hpp"|a feature includes another feature only through commands/cron/cron.hpp'
  'src/commands/skills/k.cpp|"commands/skills/../cron/cron.hpp"|'
  'src/core/a.cpp|"core/../commands/cron/cron.hpp"|core includes only core'
  'src/core/a.cpp|"core/../gateway/paths.hpp"|core includes only core'
  'src/core/a.cpp|"core/./b.hpp"|'
  'tests/unit/commands/chat/s_test.cpp|"support/../../src/commands/cron/store.hpp"|a feature includes another feature only through commands/cron/cron.hpp'
  # Files outside every layer folder.
  'src/commands/loose.cpp|"core/b.hpp"|a file outside the layer folders includes nothing of ours'
  'tests/unit/loose_test.cpp|"commands/cron/store.hpp"|a file outside the layer folders includes nothing of ours'
  'src/core/a.cpp|"commands/loose.hpp"|nothing includes a file outside the layer folders'
  'src/app/t.cpp|"../utils/helper.hpp"|nothing includes a file outside the layer folders'
  # The program never reaches into the tests or the benchmarks.
  'src/core/a.cpp|"support/server.hpp"|the program includes nothing under tests/ or bench/'
  'src/app/t.cpp|"support/server.hpp"|the program includes nothing under tests/ or bench/'
  'src/commands/chat/s.cpp|"unit/commands/chat/helper.hpp"|the program includes nothing under tests/ or bench/'
  'src/commands/chat/s.cpp|"../../../bench/median_reporter.hpp"|the program includes nothing under tests/ or bench/'
  # Support, benchmarks and fuzz targets are scanned too.
  'tests/support/h.hpp|"commands/cron/store.hpp"|'
  'tests/support/h.hpp|"unit/commands/chat/helper.hpp"|tests/support, bench and tests/fuzz include the program, tests/support and their own folder only'
  'tests/support/h.hpp|"../../bench/median_reporter.hpp"|tests/support, bench and tests/fuzz include the program, tests/support and their own folder only'
  'bench/b.cpp|"commands/cron/store.hpp"|'
  'bench/b.cpp|"median_reporter.hpp"|'
  'bench/b.cpp|"support/server.hpp"|'
  'bench/b.cpp|"fuzz/fuzz_check.hpp"|tests/support, bench and tests/fuzz include the program, tests/support and their own folder only'
  'bench/b.cpp|"../tests/unit/commands/chat/helper.hpp"|tests/support, bench and tests/fuzz include the program, tests/support and their own folder only'
  'tests/fuzz/f.cpp|"fuzz/fuzz_check.hpp"|'
  'tests/fuzz/f.cpp|"commands/cron/store.hpp"|'
  'tests/fuzz/f.cpp|"unit/commands/chat/helper.hpp"|tests/support, bench and tests/fuzz include the program, tests/support and their own folder only'
  'tests/unit/core/x_test.cpp|"../../../bench/median_reporter.hpp"|a unit test includes no benchmark or fuzz target'
  'tests/unit/core/x_test.cpp|"fuzz/fuzz_check.hpp"|a unit test includes no benchmark or fuzz target'
)

failures=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r file include rule <<<"$c"
  n=$((n + 1))
  tree="$work/$n"
  mkdir -p "$tree/scripts"
  cp "$here/scripts/check-layers.sh" "$tree/scripts/"
  # Headers that relative and angle includes may find.
  for h in src/core/b.hpp src/gateway/paths.hpp src/commands/cron/cron.hpp src/commands/cron/store.hpp \
           src/commands/loose.hpp src/utils/helper.hpp tests/support/server.hpp \
           tests/unit/commands/chat/helper.hpp bench/median_reporter.hpp tests/fuzz/fuzz_check.hpp; do
    mkdir -p "$tree/$(dirname "$h")"
    echo '#pragma once' >"$tree/$h"
  done
  mkdir -p "$tree/$(dirname "$file")"
  printf '// case %s\n#include %s\n' "$n" "$include" >"$tree/$file"

  out=$(bash "$tree/scripts/check-layers.sh" 2>&1)
  rc=$?
  if [ -z "$rule" ]; then
    expected_rc=0
    ok=$(grep -c "^$file:" <<<"$out")
    [ "$ok" -eq 0 ] || { echo "FAIL $file $include: allowed, but reported:"; echo "$out"; failures=$((failures + 1)); continue; }
  else
    expected_rc=1
    line="$file:2: $include: $rule"
    grep -qxF "$line" <<<"$out" || { echo "FAIL $file $include: expected '$line', got:"; echo "$out"; failures=$((failures + 1)); continue; }
  fi
  [ "$rc" -eq "$expected_rc" ] || { echo "FAIL $file $include: exit status $rc, expected $expected_rc"; failures=$((failures + 1)); }
done

echo "check-layers cases: $((n - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
