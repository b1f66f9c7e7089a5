#!/usr/bin/env bash
# Side-by-side benchmark suite: tavu beside nginx, Apache, lighttpd and rclone on loopback,
# over one data folder, the servers interleaved run by run, each server's CPU time beside its
# rates. Writes bench/RESULTS.md and bench/results.png.
# Usage: bench/run.sh [--quick] [--runs N] [--data DIR] [--tavu PATH] [--out DIR]
#                     [--only NAME,...] [--servers NAME,...]
#                     [--server-cpus LIST] [--client-cpus LIST]
#   --quick   a smaller data set and shorter runs, for a 2-core machine (within 20 minutes);
#             to measure on two cores: taskset -c 0,1 bench/run.sh --quick
#   --runs    rounds over all servers (5, with --quick 3); the figures are their medians
#   --only    measurements to run (get4k,get1,get8,upload,listing,propfind,zip,search,
#             sweep,idle); all by default
#   --server-cpus, --client-cpus
#             cores (taskset lists, e.g. 2-7 and 8-14) of the servers under test (and of the
#             tools they are compared with: zip, tar | pigz, find) and of the clients (wrk,
#             curl, the suite itself). By default the cores this script may use, less cores 0
#             and 1 when there are eight or more, split in half, the servers taking the lower
#             half. nginx runs one worker per server core, tavu one event loop per core.
# Installs what it needs that is missing (tools/deps.sh, TAVU_BENCH_PACKAGES: the tools and
# the peers, whose own services are not started) unless TAVU_BENCH_NO_INSTALL=1; peers that are
# still missing are left out.
# Without --tavu, the release build's build/tavu is measured; a checkout without one is built
# first (the README's release build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$repo/tools/deps.sh"
if [ "${TAVU_BENCH_NO_INSTALL:-}" != 1 ]; then
  tavu_install_not_started "${TAVU_BENCH_PACKAGES[@]}"
fi
given_binary=
for arg in "$@"; do
  case "$arg" in --tavu | --tavu=*) given_binary=1 ;; esac
done
if [ -z "$given_binary" ] && [ ! -x "$repo/build/tavu" ]; then
  echo "building tavu (release build into build/)"
  (cd "$repo" && tavu_install_missing "${TAVU_BUILD_PACKAGES[@]}" && tavu_node_modules &&
    tavu_build_release tavu)
fi
# Thousands of connections need as many descriptors in the clients and the servers.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
for tool in curl wrk python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install $tool)"; exit 1; }
done
exec python3 "$here/lib/suite.py" --bench-dir "$here" "$@"
