#!/usr/bin/env bash
# The example plug-in builds out of tree against the SDK, from this build and
# from an installation; the installation holds exactly the kept SDK tree, all
# below vurozivoze/, and every one of its headers compiles against it alone;
# the real service discovers the plug-in as a custom node.
set -euo pipefail
BUILD_DIR="$1"
SOURCE_DIR="$2"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

build_example() {  # <build dir> <Vurozivoze_DIR>
  cmake -S "$SOURCE_DIR/examples/scale_node" -B "$1" -G Ninja \
    -DVurozivoze_DIR="$2" -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$1" >/dev/null
  test -f "$1/plugins/examples/scale_node/node.so"
  test -f "$1/plugins/examples/scale_node/metadata.json"
}

# The two builds are independent: side by side, they take the time of one.
build_example "$WORK/build" "$BUILD_DIR/sdk" &
FROM_BUILD=$!
cmake --install "$BUILD_DIR" --component sdk --prefix "$WORK/prefix" >/dev/null
build_example "$WORK/installed" "$WORK/prefix/lib/cmake/Vurozivoze"
wait "$FROM_BUILD"
# The headers installed are the kept tree, and they are closed: a unit that
# includes every one of them compiles with the installation as its only
# project include directory.
(cd "$WORK/prefix/include" && find . -type f | sed 's|^\./||' | sort) >"$WORK/installed.txt"
(cd "$SOURCE_DIR/include" && find . -type f | sed 's|^\./||' | sort) >"$WORK/kept.txt"
grep -qx "vurozivoze/nodes/plugin.hpp" "$WORK/installed.txt"
if grep -v "^vurozivoze/" "$WORK/installed.txt" || ! diff "$WORK/kept.txt" "$WORK/installed.txt"; then
  echo "installed SDK headers differ from the kept tree"
  exit 1
fi
sed 's|.*|#include <&>|' "$WORK/installed.txt" >"$WORK/all_headers.cpp"
${CXX:-c++} -std=c++20 -fsyntax-only -I"$WORK/prefix/include" -I/usr/include/eigen3 "$WORK/all_headers.cpp"

# Start the service with the example as a custom plug-in root and read its log.
cd "$WORK"
# Below the kernel's range for outgoing connections, so no client takes it.
PORT=$(( 20000 + RANDOM % 12000 ))
VUROZIVOZE_NODES_DIR="$WORK/installed/plugins" timeout 20 "$BUILD_DIR/run_vurozivoze" --port "$PORT" \
  >"$WORK/out.txt" 2>"$WORK/err.txt" &
PID=$!
for _ in $(seq 100); do grep -q "Press Ctrl+C" "$WORK/out.txt" 2>/dev/null && break; sleep 0.1; done
kill -INT "$PID"; wait "$PID" || true
grep -q "Registered custom node: example_scale from $WORK/installed/plugins/examples/scale_node" "$WORK/err.txt" || {
  cat "$WORK/err.txt"; exit 1; }
echo "example plug-in built out of tree against the build's and the installed SDK, and discovered"
