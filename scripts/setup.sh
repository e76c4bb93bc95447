#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a fresh
# Debian 12 machine. Safe to run again: it only installs what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libdragonbox-dev libsimdjson-dev libeigen3-dev libnlopt-cxx-dev
  libssl-dev libcli11-dev libspdlog-dev libfmt-dev libcsv-dev libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl wrk
  # Fuzzing (clang with its libFuzzer runtime) and static checks.
  clang libclang-rt-14-dev clang-tidy
  # The browser that the front end's tests and benchmark drive.
  chromium
  # The single-node cluster the tests and benchmarks of cluster jobs start.
  slurm-wlm munge
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The machine image may bring its own Node.js with npm; only fall back to
# Debian's when there is none.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The documentation pages are served from npm assets kept inside the build, so
# they work without any network access at run time.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DOCS="$ROOT/third_party/docs-assets"
if [ ! -f "$DOCS/node_modules/swagger-ui-dist/swagger-ui-bundle.js" ] ||
   [ ! -f "$DOCS/node_modules/redoc/bundles/redoc.standalone.js" ]; then
  echo "setup: installing documentation page assets"
  (cd "$DOCS" && npm ci --omit=peer --no-audit --no-fund --loglevel=error)
fi

# The front end's tools and libraries.
bash "$ROOT/frontend/scripts/install_packages.sh"
