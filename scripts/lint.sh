#!/usr/bin/env bash
# clang-tidy over src/ and nodes/ with the checks of .clang-tidy, from the compile
# commands of a build folder (configured first by `make lint`). Any finding
# fails.
#   scripts/lint.sh [build dir] [jobs] [file regex]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-build}"
JOBS="${2:-$(nproc)}"
FILES="${3:-$ROOT/(src|nodes)/.*\.cpp\$}"
# clang does not know every g++ option the plug-ins are built with: lint
# from a copy of the compile commands without them.
LINT_DB="$BUILD_DIR/lint-db"
mkdir -p "$LINT_DB"
sed 's/ -fno-gnu-unique//g' "$BUILD_DIR/compile_commands.json" >"$LINT_DB/compile_commands.json"
run-clang-tidy -p "$LINT_DB" -j "$JOBS" -quiet "$FILES" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g' |
  grep -v -E "^[0-9]+ warnings? (and [0-9]+ errors? )?generated|^Suppressed [0-9]+ warnings|^Use -header-filter|^clang-tidy-14 |^Running clang-tidy|^Enabled checks" |
  tee "$BUILD_DIR/lint.log" || true
# run-clang-tidy's status is not reliable for warnings turned into errors:
# read the findings themselves.
if grep -q -E "(warning|error): .*\[[a-z]+-[a-z-]+(,[a-z-]+)*\]" "$BUILD_DIR/lint.log"; then
  echo "lint: $(grep -c -E "(warning|error): .*\[[a-z]+-" "$BUILD_DIR/lint.log") findings (see $BUILD_DIR/lint.log)"
  exit 1
fi
echo "lint: clean"
