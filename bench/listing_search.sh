#!/usr/bin/env bash
# Listing and search on loopback, beside the file-system floor:
#   1. GET /tavu/files of a directory with 10,000 entries: requests per second (wrk) and the
#      time of one request, beside `ls -l` of the same directory
#   2. GET /tavu/search over a tree of 100,000 files, beside `find TREE -iname '*TEXT*'`
#      (warm cache; best of 5 each)
# Usage: bench/listing_search.sh [path/to/tavu]    (needs: wrk curl python3)
set -euo pipefail
tavu=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tavu}
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 1; }
done
[ -x "$tavu" ] || { echo "missing: $tavu (build first)"; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share/flat" "$work/share/tree" "$work/home"
python3 - "$work/share" <<'PY'
import os, sys
root = sys.argv[1]
flat = os.path.join(root, "flat")
for i in range(10000):
    open(os.path.join(flat, "file-%05d.txt" % i), "w").close()
# 100,000 files: 100 directories of 10 sub-directories of 100 files; 0.1% contain "needle".
tree = os.path.join(root, "tree")
n = 0
for a in range(100):
    for b in range(10):
        d = os.path.join(tree, "d%03d" % a, "s%02d" % b)
        os.makedirs(d)
        for c in range(100):
            name = "NeedLe-%d.dat" % n if n % 1000 == 0 else "f%06d.dat" % n
            open(os.path.join(d, name), "w").close()
            n += 1
PY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME="$work/home" "$tavu" --path="$work/share" --port="$port" > "$work/tavu.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/tavu/files?filepath=/" && break
  sleep 0.1
done

best_of_5() {  # seconds, best of five runs of the command
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(5):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
    d = time.perf_counter() - t
    best = d if best is None or d < best else best
print("%.4f" % best)
PY
}

list_url="http://127.0.0.1:$port/tavu/files?filepath=/flat"
search_url="http://127.0.0.1:$port/tavu/search?str=needle"
entries=$(curl -s "$list_url" | grep -o '"name"' | wc -l)
matches=$(curl -s "$search_url" | grep -o '"name"' | wc -l)
found=$(find "$work/share/tree" -iname '*needle*' | wc -l)
[ "$entries" -eq 10000 ] || { echo "listing returned $entries entries"; exit 1; }
[ "$matches" -eq "$found" ] || { echo "search found $matches, find $found"; exit 1; }

ls -l "$work/share/flat" > /dev/null; find "$work/share/tree" > /dev/null  # warm the caches
t_list=$(best_of_5 curl -s -o /dev/null "$list_url")
t_ls=$(best_of_5 ls -l "$work/share/flat")
rps=$(wrk -t2 -c8 -d10s "$list_url" | awk '/Requests\/sec/ {print $2}')
t_search=$(best_of_5 curl -s -o /dev/null "$search_url")
t_find=$(best_of_5 find "$work/share/tree" -iname '*needle*')

awk -v tl="$t_list" -v tls="$t_ls" -v r="$rps" -v ts="$t_search" -v tf="$t_find" -v m="$matches" 'BEGIN {
  printf "listing of 10,000 entries: one request %.1f ms, %.0f req/s at 8 connections; ls -l %.1f ms\n", tl*1000, r, tls*1000
  printf "search of 100,000 files (%d matches): tavu %.1f ms, find -iname %.1f ms, ratio %.2f (goal <= 1.5)\n", m, ts*1000, tf*1000, ts/tf
}'
