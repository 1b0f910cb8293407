#!/usr/bin/env bash
# Runs every benchmark program of a build. Each prints its own ratios against
# a floor measured in the same run; absolute times are noise on shared hosts.
set -euo pipefail
build="${1:-build}"
shopt -s nullglob
ran=0
for prog in "$build"/bench/*_bench; do
  [[ -x "$prog" ]] || continue
  echo "== $(basename "$prog")"
  "$prog"
  ran=$((ran + 1))
done
echo "benchmarks run: $ran"
