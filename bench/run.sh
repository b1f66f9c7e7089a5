#!/usr/bin/env bash
# Side-by-side benchmark suite: tavu beside nginx, Apache, lighttpd and rclone on loopback,
# over one data folder, the servers alternating run by run. Writes bench/RESULTS.md and
# bench/results.png.
# Usage: bench/run.sh [--quick] [--runs N] [--data DIR] [--tavu PATH] [--out DIR]
#                     [--only NAME,...] [--servers NAME,...]
#   --quick   a smaller data set and shorter runs, for a 2-core machine (within 20 minutes);
#             to measure on two cores: taskset -c 0,1 bench/run.sh --quick
#   --only    measurements to run (get4k,get1,get8,upload,listing,propfind,zip,search,
#             sweep,idle); all by default
# Installs what it needs that is missing (tools/deps.sh, TAVU_BENCH_PACKAGES: the tools and
# the peers, whose own services are not started) unless TAVU_BENCH_NO_INSTALL=1; peers that are
# still missing are left out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${TAVU_BENCH_NO_INSTALL:-}" != 1 ]; then
  . "$here/../tools/deps.sh"
  tavu_install_not_started "${TAVU_BENCH_PACKAGES[@]}"
fi
# Thousands of connections need as many descriptors in the clients and the servers.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
for tool in curl wrk python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install $tool)"; exit 1; }
done
exec python3 "$here/lib/suite.py" --bench-dir "$here" "$@"
