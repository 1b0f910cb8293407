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
  for h in src/core/b.hpp src/gateway/paths.hpp src/commands/cron/cron.hpp src/commands/cron/store.hpp; do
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
