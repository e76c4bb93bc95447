#!/usr/bin/env bash
# Installs the front end's npm packages (TypeScript, Vite, React, the test
# runners) when they are missing or were installed from another lock file.
# What was installed is told by the lock file's digest, kept in
# node_modules, not by file times: a fresh checkout gives every file a new
# time, and would otherwise reinstall packages that are already there. The
# browser tests use Debian's Chromium, never a downloaded one.
set -euo pipefail
cd "$(dirname "$0")/.."
installed=node_modules/.installed-from.sha256
if [ -f "$installed" ] && sha256sum --status -c "$installed" 2>/dev/null; then
  exit 0
fi
echo "frontend: installing npm packages"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
sha256sum package-lock.json > "$installed"
