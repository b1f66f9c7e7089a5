#!/usr/bin/env bash
# Installs the browser libraries and page tools of package-lock.json into node_modules when
# they are missing or were installed from another lock file. Run by tools/deps.sh and by
# CMake at configure time; does nothing (and needs no network) when node_modules is current.
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=node_modules/.tavu-package-lock.json
if [ -d node_modules ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: install nodejs and npm (tools/deps.sh does)" >&2
  exit 1
fi
echo "installing the node packages (npm ci)"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
