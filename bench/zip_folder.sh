#!/usr/bin/env bash
# Folder download as zip on loopback: tavu streams a 300 MiB folder of mixed text and random
# data, beside `tar | pigz -1` (on the same cores, one pigz thread per core) and `zip -1 -r`
# over the same folder. Reports input MB/s, the server's CPU time per download, the time to
# the first byte, the archive sizes against zip -1's, and the server's peak resident memory
# (VmHWM) to show that it stays bounded whatever the folder's size. Several tavu binaries are
# measured interleaved (A B A B ..., and pigz in each round); the figures are medians. Every
# archive must test clean with unzip and with Python's zipfile.
# Usage: bench/zip_folder.sh [--rounds N] [--cores LIST] [path/to/tavu ...]
#   --cores LIST  taskset core list for the servers, their client and tar | pigz (default: all)
#   --rounds N    interleaved rounds (default 3)
# (needs: curl zip unzip python3 tar pigz bc)
set -euo pipefail
rounds=3
cores=
binaries=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) binaries+=("$1"); shift ;;
  esac
done
[ ${#binaries[@]} -gt 0 ] || binaries=("$(cd "$(dirname "$0")/.." && pwd)/build/tavu")
for tool in curl zip unzip python3 tar pigz bc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install $tool)"; exit 1; }
done
for b in "${binaries[@]}"; do
  [ -x "$b" ] || { echo "missing: $b (build first)"; exit 1; }
done
pin=()
threads=$(nproc --all)
if [ -n "$cores" ]; then
  pin=(taskset -c "$cores")
  threads=$(taskset -c "$cores" nproc)
fi

work=$(mktemp -d)
pids=()
ports=()
idle=()
peak=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share/folder"
echo "building the folder in $work/share/folder ..."
python3 - "$work/share/folder" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = ("file server folder archive network share upload download rename delete text note "
         "editor search thumbnail preview account password session token address rule mask "
         "read write directory listing stream chunk deflate entry header central").split()
def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rnd.choices(words, k=rnd.randint(4, 14))) + " %d\n" % rnd.randint(0, 10**6)
        out.append(line)
        size += len(line)
    return "".join(out)[:n].encode()
MiB = 1024 * 1024
text_left, rand_left = 150 * MiB, 150 * MiB
i = 0
while text_left > 0 or rand_left > 0:
    d = os.path.join(root, "dir%02d" % (i % 24), "sub%d" % (i % 3))
    os.makedirs(d, exist_ok=True)
    if text_left > 0:  # many small notes and a few large logs
        n = min(text_left, rnd.choice([4096, 16384, 65536, 262144, 4 * MiB]))
        with open(os.path.join(d, "notes%04d.txt" % i), "wb") as f:
            f.write(text(n))
        text_left -= n
    if rand_left > 0 and i % 4 == 0:  # photos and archives: data that does not compress
        n = min(rand_left, rnd.choice([256 * 1024, MiB, 8 * MiB, 24 * MiB]))
        with open(os.path.join(d, "media%04d.bin" % i), "wb") as f:
            f.write(os.urandom(n))
        rand_left -= n
    i += 1
PY
input_bytes=$(du -sb "$work/share/folder" | cut -f1)
files=$(find "$work/share/folder" -type f | wc -l)
find "$work/share/folder" -type f -exec cat {} + > /dev/null  # every run reads from the page cache

# A port free on every address (the server listens dual-stack); one taken before the server
# listens gets a fresh one.
free_port() {
  python3 -c 'import socket; s=socket.create_server(("", 0), family=socket.AF_INET6, dualstack_ipv6=True); print(s.getsockname()[1])'
}
# Starts binary number $1 on its own port; sets pids[$1] and ports[$1].
start_server() {
  local i=$1 pid port up
  mkdir -p "$work/tmp$i" "$work/home$i"
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    TMPDIR="$work/tmp$i" HOME="$work/home$i" "${pin[@]}" "${binaries[$i]}" --path="$work/share" \
      --port="$port" > "$work/tavu$i.out" 2>&1 &
    pid=$!
    up=
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" != 000 ] && { up=1; break; }
      sleep 0.1
    done
    [ -n "$up" ] && break
    wait "$pid" 2>/dev/null || true
    pid=
  done
  [ -n "$pid" ] || { echo "${binaries[$i]} did not start:"; cat "$work/tavu$i.out"; exit 1; }
  pids[i]=$pid
  ports[i]=$port
}
# The CPU time (user + system, in clock ticks) the process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

check_archive() {
  unzip -tq "$1" > /dev/null || { echo "$2: the downloaded archive does not test clean"; exit 1; }
  python3 - "$1" <<'PY' || { echo "$2: python's zipfile does not read the archive"; exit 1; }
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad entry: " + bad)
PY
}

for i in "${!binaries[@]}"; do
  start_server "$i"
  idle[i]=$(hwm "${pids[$i]}")
done

# One line per measurement: what, round, seconds, first byte seconds, size, cpu seconds.
results="$work/results.txt"
: > "$results"
ticks=$(getconf CLK_TCK)
for round in $(seq 1 "$rounds"); do
  for i in "${!binaries[@]}"; do
    before=$(cpu_ticks "${pids[$i]}")
    read -r total first size < <("${pin[@]}" curl -s -o "$work/tavu.zip" \
      -w '%{time_total} %{time_starttransfer} %{size_download}\n' \
      "http://127.0.0.1:${ports[$i]}/tavu/downloaddir/folder.zip")
    after=$(cpu_ticks "${pids[$i]}")
    echo "tavu$i $round $total $first $size $(( after - before ))" >> "$results"
    [ "$round" = 1 ] && check_archive "$work/tavu.zip" "${binaries[$i]}"
    rm -f "$work/tavu.zip"
  done
  start=$(date +%s.%N)
  (cd "$work/share" && "${pin[@]}" sh -c "tar -cf - folder | pigz -1 -p $threads > '$work/pigz.tgz'")
  end=$(date +%s.%N)
  echo "pigz - $(echo "$end - $start" | bc) 0 $(stat -c %s "$work/pigz.tgz") 0" >> "$results"
  rm -f "$work/pigz.tgz"
done
for i in "${!binaries[@]}"; do peak[i]=$(hwm "${pids[$i]}"); done
left=$(find "$work" -mindepth 2 -path "$work/tmp*" -type f | wc -l)

start=$(date +%s.%N)
(cd "$work/share" && "${pin[@]}" zip -1 -r -q "$work/zip.zip" folder)
end=$(date +%s.%N)
echo "zip1 - $(echo "$end - $start" | bc) 0 $(stat -c %s "$work/zip.zip") 0" >> "$results"

{
  for i in "${!binaries[@]}"; do
    echo "name tavu$i ${binaries[$i]} ${idle[$i]} ${peak[$i]}"
  done
} >> "$results"
python3 - "$results" "$input_bytes" "$files" "$ticks" "$threads" "${cores:-all}" "$rounds" "$left" <<'PY'
import statistics, sys
path, inp, files, ticks, threads, cores, rounds, left = sys.argv[1:]
inp, ticks = int(inp), int(ticks)
runs, names = {}, {}
for line in open(path):
    f = line.split()
    if f[0] == "name":
        names[f[1]] = (f[2], int(f[3]), int(f[4]))
        continue
    runs.setdefault(f[0], []).append((float(f[2]), float(f[3]), int(f[4]), int(f[5])))
med = lambda xs: statistics.median(xs)
MB = 1e6
print("input: %.1f MB in %s files; cores %s (%s threads), %s rounds, medians"
      % (inp / MB, files, cores, threads, rounds))
pigz_rate = inp / MB / med([r[0] for r in runs["pigz"]])
zip_size = runs["zip1"][0][2]
for key in sorted(names):
    name, idle, peak = names[key]
    r = runs[key]
    rate = inp / MB / med([x[0] for x in r])
    cpu = med([x[3] for x in r]) / ticks
    size = med([x[2] for x in r])
    print("%s (%s):" % (key, name))
    print("  %7.1f MB/s input (%s), %.2f x tar|pigz -1; server CPU %.2f s (%.2f s per GB of input)"
          % (rate, " ".join("%.0f" % (inp / MB / x[0]) for x in r), rate / pigz_rate, cpu,
             cpu / (inp / 1e9)))
    print("  first byte after %.0f ms; archive %.1f MB (%+.2f %% against zip -1); "
          "peak RSS %.1f MiB (idle %.1f MiB)"
          % (med([x[1] for x in r]) * 1000, size / MB, (size / zip_size - 1) * 100, peak / 1024,
             idle / 1024))
print("tar | pigz -1 -p %s: %7.1f MB/s input (%s), archive %.1f MB (%+.2f %% against zip -1)"
      % (threads, pigz_rate, " ".join("%.0f" % (inp / MB / x[0]) for x in runs["pigz"]),
         med([x[2] for x in runs["pigz"]]) / MB,
         (med([x[2] for x in runs["pigz"]]) / zip_size - 1) * 100))
print("zip -1 -r: %7.1f MB/s input, archive %.1f MB" % (inp / MB / runs["zip1"][0][0], zip_size / MB))
print("temporary files left: %s" % left)
PY
