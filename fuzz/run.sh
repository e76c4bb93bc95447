#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while:
#   fuzz/run.sh [build dir] [seconds per target] [target...]
# New inputs found go to <build dir>/corpus/<target>, seeded from
# fuzz/corpus/<target> (which keeps the seeds and every input that once
# failed). A failing input is saved under <build dir>/artifacts/<target>/;
# copy it into fuzz/corpus/<target>/ once fixed. Prints one line per target
# with its executions; exits non-zero when any target found a fault.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD_DIR="${1:-build-fuzz}"
SECONDS_EACH="${2:-60}"
shift $(( $# > 2 ? 2 : $# ))
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for source in "$HERE"/*_fuzz.cpp; do
    TARGETS+=("$(basename "$source" .cpp)")
  done
fi

cmake -S "$HERE" -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD_DIR" --target "${TARGETS[@]}"

dictionary() {
  case "$1" in
    design_pool_fuzz) echo "$HERE/design_pool.dict" ;;
    json_*) echo "$HERE/json.dict" ;;
  esac
}

failed=0
for target in "${TARGETS[@]}"; do
  name="${target%_fuzz}"
  corpus="$BUILD_DIR/corpus/$name"
  artifacts="$BUILD_DIR/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$SECONDS_EACH" -print_final_stats=1 -artifact_prefix="$artifacts"
        -max_len=4096 -timeout=10 -rss_limit_mb=2048)
  dict="$(dictionary "$target")"
  [ -n "$dict" ] && args+=(-dict="$dict")
  log="$BUILD_DIR/$name.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$BUILD_DIR/$target" "${args[@]}" "$corpus" "$HERE/corpus/$name" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name: ${runs:-?} executions in ${SECONDS_EACH} s, no fault (corpus $(ls "$corpus" | wc -l) inputs)"
  else
    failed=1
    echo "fuzz: $name: FAULT after ${runs:-?} executions; see $log and $artifacts"
    grep -m 20 -E "ERROR|SUMMARY|runtime error|^input:|agree|differ|refuses|accepts" "$log" || true
  fi
done
exit "$failed"
