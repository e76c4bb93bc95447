#!/usr/bin/env bash
# How long a new checkout takes to build and test, and to start serving, on
# this machine. Not part of `make bench`, which it would slow down by far.
#
# The checkout is cloned into a scratch folder and built with an empty
# compiler cache of its own (the Makefile's cache settings would otherwise
# let the clone reuse this checkout's cache). Debian and npm packages count as
# installed: the front end's and the documentation pages' node_modules are
# copied from this checkout. The front-end build and the whole test run are
# counted.
#
#   bench/build_time.sh [jobs]     (default: every core)
# Prints:
#   bench: fresh clone make test: <s> s (goal <= 600 s)
#   bench: fresh clone make test CPU: <s> CPU-s
#   bench: fresh clone make run: <s> s to /health (goal <= 300 s)
# The CPU time (user and system, of make and everything it waited for) is
# the steadier figure on a shared host, whose load shows in the wall time.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${1:-$(nproc)}"
SCRATCH="$(mktemp -d)"
SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

fresh_clone() {  # folder
  git clone --quiet --no-hardlinks "$ROOT" "$1"
  for modules in frontend/node_modules third_party/docs-assets/node_modules; do
    [ -d "$ROOT/$modules" ] && cp -a "$ROOT/$modules" "$1/$modules"
  done
}

seconds_since() { echo $(($(date +%s) - $1)); }

# make test, from nothing to the last test's end.
fresh_clone "$SCRATCH/test"
export CCACHE_DIR="$SCRATCH/ccache-test"
start=$(date +%s)
TIMEFORMAT='%U %S'
if ! cpu=$( { time make -C "$SCRATCH/test" test JOBS="$JOBS" >"$SCRATCH/test.log" 2>&1; } 2>&1 ); then
  tail -40 "$SCRATCH/test.log"
  echo "bench: fresh clone make test failed (log above)"
  exit 1
fi
echo "bench: fresh clone make test: $(seconds_since "$start") s (goal <= 600 s)"
echo "bench: fresh clone make test CPU: $(awk '{ printf "%.0f", $1 + $2 }' <<<"$cpu") CPU-s"

# make run, from nothing to the service answering /health.
fresh_clone "$SCRATCH/run"
export CCACHE_DIR="$SCRATCH/ccache-run"
PORT=$((20000 + RANDOM % 20000))
start=$(date +%s)
(cd "$SCRATCH/run" && exec make run JOBS="$JOBS" ARGS="--port $PORT" >"$SCRATCH/run.log" 2>&1) &
SERVICE_PID=$!
until curl -sf "http://127.0.0.1:$PORT/health" >/dev/null 2>&1; do
  if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
    tail -40 "$SCRATCH/run.log"
    echo "bench: fresh clone make run failed (log above)"
    exit 1
  fi
  sleep 1
done
echo "bench: fresh clone make run: $(seconds_since "$start") s to /health (goal <= 300 s)"
pkill -P "$SERVICE_PID" 2>/dev/null || true
