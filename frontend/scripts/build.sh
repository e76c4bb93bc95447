#!/usr/bin/env bash
# Builds the front end into frontend/zozirezarizozodizo/ when it is missing or
# stale: the API types are generated from the built service's own description,
# type-checked with the sources (a record the code no longer matches fails the
# build here), then bundled. A stamp holds the digest of
# everything the bundle is made from, beside the bundle's own sources (the
# bundle is shared by every build folder).
#   frontend/scripts/build.sh [build-dir]
set -euo pipefail
FRONT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="$(cd "${1:-$FRONT/../build}" && pwd)"
cd "$FRONT"

if [ ! -x "$BUILD_DIR/run_vurozivoze" ]; then
  echo "frontend: $BUILD_DIR/run_vurozivoze is missing; build the service first" >&2
  exit 1
fi
bash scripts/install_packages.sh

node scripts/openapi.mjs "$BUILD_DIR"

digest="$( (find src public -type f ! -name schema.gen.ts -print0 | sort -z | xargs -0 sha256sum;
            sha256sum index.html package.json package-lock.json vite.config.ts tsconfig.json .generated/openapi.json) |
          sha256sum | cut -d' ' -f1)"
stamp="$FRONT/.generated/build.stamp"
if [ -f zozirezarizozodizo/index.html ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ]; then
  exit 0
fi

echo "frontend: building"
npm run --silent gen-types >/dev/null
# The type check and the bundling read the same sources and neither needs
# the other: side by side. The stamp is written only when both passed.
npx tsc --noEmit -p tsconfig.json &
checking=$!
npx vite build --logLevel warn
wait "$checking"
echo "$digest" > "$stamp"
