#!/usr/bin/env bash
# The example plug-in builds out of tree against the SDK of this build, and the
# real service discovers it as a custom node.
set -euo pipefail
BUILD_DIR="$1"
SOURCE_DIR="$2"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cmake -S "$SOURCE_DIR/examples/scale_node" -B "$WORK/build" -G Ninja \
  -DVurozivoze_DIR="$BUILD_DIR/sdk" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$WORK/build" >/dev/null
test -f "$WORK/build/plugins/examples/scale_node/node.so"
test -f "$WORK/build/plugins/examples/scale_node/metadata.json"

# Start the service with the example as a custom plug-in root and read its log.
cd "$WORK"
# Below the kernel's range for outgoing connections, so no client takes it.
PORT=$(( 20000 + RANDOM % 12000 ))
VUROZIVOZE_NODES_DIR="$WORK/build/plugins" timeout 20 "$BUILD_DIR/run_vurozivoze" --port "$PORT" \
  >"$WORK/out.txt" 2>"$WORK/err.txt" &
PID=$!
for _ in $(seq 100); do grep -q "Press Ctrl+C" "$WORK/out.txt" 2>/dev/null && break; sleep 0.1; done
kill -INT "$PID"; wait "$PID" || true
grep -q "Registered custom node: example_scale from $WORK/build/plugins/examples/scale_node" "$WORK/err.txt" || {
  cat "$WORK/err.txt"; exit 1; }
echo "example plug-in built out of tree and discovered"
