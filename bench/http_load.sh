#!/usr/bin/env bash
# GET /health under wrk over loopback, counted in requests per server CPU
# second (requests divided by the server process's user+system time, which is
# steady on a busy machine), beside a bare Beast server in the same run.
set -euo pipefail
BUILD_DIR="$1"
DURATION="${BENCH_HTTP_SECONDS:-2}"
CONNECTIONS=32

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo $((20000 + RANDOM % 20000)); }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Prints requests per CPU-second for a server already listening on $2 (pid $1).
measure() {
  local pid="$1" port="$2"
  $LOADER wrk -t1 -c"$CONNECTIONS" -d1s "http://127.0.0.1:$port/health" >/dev/null 2>&1 || true  # warm-up
  local before after requests
  before=$(cpu_ticks "$pid")
  requests=$($LOADER wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" "http://127.0.0.1:$port/health" |
             awk '/requests in/ {print $1}')
  after=$(cpu_ticks "$pid")
  local hz; hz=$(getconf CLK_TCK)
  awk -v r="$requests" -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.0f", (t > 0 ? r / (t / hz) : 0) }'
}

wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# On a machine of two cores or more, the servers share one core and the load
# generator has another: neither server then loses time to the scheduler
# moving it, or to the load generator on its core.
SERVER=""
LOADER=""
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  SERVER="taskset -c 1"
  LOADER="taskset -c 0"
fi

PORT_SERVICE=$(free_port)
VUROZIVOZE_ACCESS_LOG=false $SERVER "$BUILD_DIR/run_vurozivoze" --port "$PORT_SERVICE" --log-level warning >/dev/null 2>&1 &
SERVICE_PID=$!
PORT_BARE=$(free_port)
$SERVER "$BUILD_DIR/bench/bare_http_server" "$PORT_BARE" >/dev/null 2>&1 &
BARE_PID=$!
trap 'kill $SERVICE_PID $BARE_PID 2>/dev/null || true' EXIT
wait_port "$PORT_SERVICE"
wait_port "$PORT_BARE"

# The two servers take turns, seven rounds: on a machine shared with other
# work a burst of load then hits both alike. Each figure is the median of its
# rounds, and the ratio the median of the rounds' own ratios.
ROUNDS=""
for _ in 1 2 3 4 5 6 7; do
  ours=$(measure "$SERVICE_PID" "$PORT_SERVICE")
  bare=$(measure "$BARE_PID" "$PORT_BARE")
  ROUNDS+="$ours $bare"$'\n'
done
printf '%s' "$ROUNDS" | awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { n++; o[n] = $1; b[n] = $2; r[n] = ($2 > 0 ? $1 / $2 : 0) }
  END {
    printf "bench: http GET /health (access log off): %.1f requests/CPU-s (baseline %.1f requests/CPU-s, ratio %.2f, goal ratio >= 0.90)\n", median(o, n), median(b, n), median(r, n)
  }'
