#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (see cmake/Fuzz.cmake) at the same
# time, each in one process for FUZZ_SECONDS seconds (60 unless set), and
# fails when any of them found a crash, undefined behaviour, a leak or a
# broken property. FUZZ_TARGETS may name a subset ("env_file base64url").
#
# Each target reads its seeds from tests/fuzz/corpus/<name>/ and keeps what
# it finds in <build>/fuzz-corpus/<name>/; an input that broke it is saved as
# <build>/fuzz-artifacts/<name>-crash-... and can be replayed by passing the
# file to the target's program.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for f in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$f" .cpp); targets+=("${name#fuzz_}")
  done
fi

mkdir -p "$BUILD/fuzz-artifacts" "$BUILD/fuzz-logs"
pids=()
for name in "${targets[@]}"; do
  bin="$BUILD/fuzz_$name"
  if [ ! -x "$bin" ]; then echo "fuzz: $bin is missing; build the fuzz_targets first"; exit 1; fi
  mkdir -p "$BUILD/fuzz-corpus/$name"
  seeds=()
  if [ -d "tests/fuzz/corpus/$name" ]; then seeds=("tests/fuzz/corpus/$name"); fi
  "$bin" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD/fuzz-artifacts/$name-" "$BUILD/fuzz-corpus/$name" "${seeds[@]}" \
    >"$BUILD/fuzz-logs/$name.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  log="$BUILD/fuzz-logs/$name.log"
  if wait "${pids[$i]}"; then
    runs=$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$')
    echo "fuzz: $name clean, ${runs:-?} runs in $SECONDS_EACH s"
  else
    status=1
    echo "fuzz: $name FAILED (log: $log)"
    grep -E 'property broken|ERROR: |runtime error|SUMMARY|Test unit written' "$log" | head -n 8 | sed 's/^/    /'
  fi
done
exit $status
