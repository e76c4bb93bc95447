#!/usr/bin/env bash
# Runs every benchmark program and load script; prints one "bench:" line per figure.
set -euo pipefail
BUILD_DIR="$(cd "${1:-build}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
for program in "$BUILD_DIR"/bench/bench_*; do
  [ -x "$program" ] || continue
  "$program"
done
for script in "$HERE"/*_load.sh; do
  [ -f "$script" ] || continue
  bash "$script" "$BUILD_DIR"
done
