#!/usr/bin/env bash
# Soak test: the real service on a loopback port with the workflow test node
# types, under bench/soak.cpp's mix of clients for SOAK_SECONDS (default 60).
#   bench/soak.sh [build dir]
# Environment: SOAK_CLIENT (the client program, default <build dir>/bench/
# soak_client: a sanitized service in build-check/ is soaked with the client
# of build/), SOAK_SECONDS, SOAK_STREAMS (default 200), SOAK_RSS_LIMIT_MB
# (default 16: the bound on RSS growth after the warm-up; the mix keeps at
# most ~150 workflows and 400 UI-store texts, a few MB at most, so growth
# beyond that is a leak).
# Builds nothing: `make soak` builds what it needs and runs it.
set -euo pipefail
BUILD_DIR="$(cd "${1:-build}" && pwd)"
SOAK_SECONDS="${SOAK_SECONDS:-60}"
WORK="$(mktemp -d)"
PID=""
cleanup() {
  [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port below the kernel's range for outgoing connections, so no client
# takes it; tried again should another program hold it.
for _ in 1 2 3 4 5; do
  PORT=$(( 20000 + RANDOM % 12000 ))
  VUROZIVOZE_NODES_DIR="$BUILD_DIR/tests/plugin_roots/flow" VUROZIVOZE_ACCESS_LOG=false \
    "$BUILD_DIR/run_vurozivoze" --port "$PORT" --log-level warning >"$WORK/out.txt" 2>"$WORK/err.txt" &
  PID=$!
  for _ in $(seq 100); do
    grep -q "Press Ctrl+C" "$WORK/out.txt" 2>/dev/null && break
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "Press Ctrl+C" "$WORK/out.txt" 2>/dev/null && break
  kill -KILL "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=""
done
if [ -z "$PID" ]; then
  echo "soak: the service did not start"; cat "$WORK/err.txt"; exit 1
fi

status=0
"${SOAK_CLIENT:-$BUILD_DIR/bench/soak_client}" --port "$PORT" --pid "$PID" --seconds "$SOAK_SECONDS" \
  --streams "${SOAK_STREAMS:-200}" --rss-limit-mb "${SOAK_RSS_LIMIT_MB:-16}" || status=$?

# The service stops cleanly on Ctrl+C after all that.
kill -INT "$PID"
service_status=0
wait "$PID" || service_status=$?
PID=""
if [ "$service_status" -ne 0 ]; then
  echo "soak: FAILED: the service exited with status $service_status"
  tail -20 "$WORK/err.txt"
  status=1
fi
if grep -E " - (ERROR|CRITICAL) - " "$WORK/err.txt" | head -5 | grep -q .; then
  echo "soak: the service logged errors:"
  grep -E " - (ERROR|CRITICAL) - " "$WORK/err.txt" | head -5
fi
exit "$status"
