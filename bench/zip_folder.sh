#!/usr/bin/env bash
# Folder download as zip on loopback: tavu streams a 300 MiB folder of mixed text and random
# data, beside `zip -r -q` over the same folder. Reports input MB/s for both and their ratio,
# the time to the first byte, and the server's peak resident memory (VmHWM) to show that it
# stays bounded whatever the folder's size. The archive must test clean with unzip and with
# Python's zipfile.
# Usage: bench/zip_folder.sh [path/to/tavu]    (needs: curl zip unzip python3)
set -euo pipefail
tavu=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tavu}
for tool in curl zip unzip python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install $tool)"; exit 1; }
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

mkdir -p "$work/share/folder" "$work/tmp" "$work/home"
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
cat $(find "$work/share/folder" -type f) > /dev/null  # both runs read from the page cache

# A port free on every address (the server listens dual-stack); one taken before the server
# listens gets a fresh one.
free_port() {
  python3 -c 'import socket; s=socket.create_server(("", 0), family=socket.AF_INET6, dualstack_ipv6=True); print(s.getsockname()[1])'
}
for _ in 1 2 3 4 5; do
  port=$(free_port)
  TMPDIR="$work/tmp" HOME="$work/home" "$tavu" --path="$work/share" --port="$port" \
    > "$work/tavu.out" 2>&1 &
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
[ -n "$pid" ] || { echo "tavu did not start:"; cat "$work/tavu.out"; exit 1; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
idle_kib=$(hwm)

read -r total first size < <(curl -s -o "$work/tavu.zip" \
  -w '%{time_total} %{time_starttransfer} %{size_download}\n' \
  "http://127.0.0.1:$port/tavu/downloaddir/folder.zip")
peak_kib=$(hwm)
unzip -tq "$work/tavu.zip" > /dev/null || { echo "the downloaded archive does not test clean"; exit 1; }
python3 - "$work/tavu.zip" <<'PY' || { echo "python's zipfile does not read the archive"; exit 1; }
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad entry: " + bad)
PY
left=$(ls -A "$work/tmp" | wc -l)

start=$(date +%s.%N)
(cd "$work/share" && zip -r -q "$work/zip.zip" folder)
end=$(date +%s.%N)
zip_size=$(stat -c %s "$work/zip.zip")

python3 - "$input_bytes" "$files" "$total" "$first" "$size" "$start" "$end" "$zip_size" \
  "$idle_kib" "$peak_kib" "$left" <<'PY'
import sys
inp, files, total, first, size, start, end, zsize, idle, peak, left = sys.argv[1:]
inp, total, first, size = int(inp), float(total), float(first), int(size)
ztime = float(end) - float(start)
MB = 1e6
print("input: %.1f MB in %s files" % (inp / MB, files))
print("tavu  downloaddir: %6.1f MB/s input  (%.2f s, first byte after %.0f ms, archive %.1f MB)"
      % (inp / MB / total, total, first * 1000, size / MB))
print("zip -r -q        : %6.1f MB/s input  (%.2f s, archive %.1f MB)"
      % (inp / MB / ztime, ztime, int(zsize) / MB))
print("ratio             : %6.2f x zip -r -q" % (ztime / total))
print("tavu peak RSS (VmHWM): %.1f MiB idle, %.1f MiB after the download"
      % (int(idle) / 1024, int(peak) / 1024))
print("temporary files left: %s" % left)
PY
