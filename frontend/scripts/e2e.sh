#!/usr/bin/env bash
# The browser tests: builds the front end if it is stale, then drives Debian's
# Chromium through the editor against the real service and the CAD tool's
# stand-in. Screenshots of the main screens land in <build-dir>/frontend-artifacts/.
#   frontend/scripts/e2e.sh [build-dir]
set -euo pipefail
FRONT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="$(cd "${1:-$FRONT/../build}" && pwd)"
"$FRONT/scripts/build.sh" "$BUILD_DIR"
cd "$FRONT"
export VZ_BUILD_DIR="$BUILD_DIR" VZ_ARTIFACTS="$BUILD_DIR/frontend-artifacts"
rm -rf "$VZ_ARTIFACTS/results"
exec npx playwright test
