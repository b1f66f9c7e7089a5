#!/usr/bin/env bash
# Installs what is missing, builds, and starts tavu. Without arguments it shares the current
# directory on port 8080; any arguments are passed to tavu instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
start=$(pwd)
cd "$here"
. tools/deps.sh
tavu_install_missing "${TAVU_BUILD_PACKAGES[@]}"
tavu_node_modules
tavu_build_release tavu
cd "$start"
if [ $# -eq 0 ]; then
  set -- --path=. --port=8080
fi
exec "$here/build/tavu" "$@"
