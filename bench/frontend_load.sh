#!/usr/bin/env bash
# Front-end budgets in the real browser (Debian's Chromium): first load of the
# editor, initial JavaScript, panning and zooming a 300-node workflow, opening
# a 100,000-row dataset. Builds the front end first if it is stale.
#   bench/frontend_load.sh [build-dir]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD_DIR="$(cd "${1:-$HERE/../build}" && pwd)"
bash "$HERE/../frontend/scripts/build.sh" "$BUILD_DIR" >&2
exec node "$HERE/frontend_load.mjs" "$BUILD_DIR"
