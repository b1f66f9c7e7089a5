#!/usr/bin/env bash
# The thumbnail helpers under load: a fresh server with the background pass on over twenty
# 4000 x 3000 photos, a 4 KiB file fetched over 64 keep-alive connections for 20 s, and
# during that run ten thumbnails of pictures that crash their helper (the test faults).
# Reports the requests that failed, the crashes seen in the debug log, and the peak
# resident memory of the server process alone and of its helpers (the largest one, and all
# of them at once), sampled every 50 ms.
# Usage: bench/thumbnail_helpers.sh [path/to/tavu]   (needs: curl python3-pil; wrk when
#        installed, else a Python keep-alive client of the same shape, much slower)
set -euo pipefail
tavu=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tavu}
py=/usr/bin/python3
for tool in curl "$py"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 1; }
done
"$py" -c 'import PIL' 2>/dev/null || { echo "missing: python3-pil"; exit 1; }
[ -x "$tavu" ] || { echo "missing: $tavu (build first)"; exit 1; }
seconds=20
crashes=10

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The crashing pictures lie after the photos in the pass's order, so the pass works on photos.
mkdir -p "$work/share/photos" "$work/share/zz-crash" "$work/cache" "$work/home"
head -c 4096 /dev/urandom > "$work/share/small.bin"
for i in $(seq -w 1 "$crashes"); do
  printf 'TAVU-TEST-FAULT crash %s' "$i" > "$work/share/zz-crash/crash-$i.png"
done
echo "drawing 20 photos of 4000 x 3000 ..."
"$py" - "$work/share/photos" <<'PY'
import sys
from PIL import Image, ImageFilter
out = sys.argv[1]
w, h = 4000, 3000
for i in range(20):
    base = Image.effect_noise((w // 40, h // 40), 60 + i).filter(ImageFilter.GaussianBlur(2))
    r = base.resize((w, h), Image.Resampling.BICUBIC)
    g = Image.linear_gradient("L").rotate(i * 17).resize((w, h), Image.Resampling.BILINEAR)
    b = Image.radial_gradient("L").resize((w, h), Image.Resampling.BILINEAR)
    grain = Image.effect_noise((w, h), 12)
    Image.merge("RGB", (Image.blend(r, grain, 0.25), Image.blend(g, grain, 0.2), b)).save(
        "%s/photo-%02d.jpg" % (out, i), "JPEG", quality=90)
PY

port=$("$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The marked pictures crash their helper only with the test faults on, which the packaged
# server never sets.
HOME="$work/home" TMPDIR="$work/cache" TAVU_TEST_THUMBNAIL_FAULTS=1 \
  "$tavu" --path="$work/share" --port="$port" > "$work/tavu.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/tavu/files" && break
  sleep 0.1
done
url="http://127.0.0.1:$port/tavu/shared/small.bin"

# Peak resident memory, KiB: the server alone, its largest helper, all helpers at once.
"$py" - "$pid" "$work/rss" <<'PY' &
import os, sys, time
pid, out = int(sys.argv[1]), sys.argv[2]
def rss(p):
    try:
        with open("/proc/%d/status" % p) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
def helpers():
    kids = []
    try:
        for t in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                kids += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return kids
server = one = together = 0
while os.path.exists("/proc/%d" % pid):
    server = max(server, rss(pid))
    sizes = [rss(k) for k in helpers()]
    one = max([one] + sizes)
    together = max(together, sum(sizes))
    with open(out, "w") as f:
        f.write("%d %d %d\n" % (server, one, together))
    time.sleep(0.05)
PY
sampler=$!

# Ten crashes spread over the run, each answered 404 by the server.
(
  sleep 2
  for i in $(seq -w 1 "$crashes"); do
    code=$(curl -s -o /dev/null -w '%{http_code}' \
      "http://127.0.0.1:$port/tavu/preview?file=%2Fzz-crash%2Fcrash-$i.png")
    echo "$code" >> "$work/crash-codes"
    sleep 1.5
  done
) &
crasher=$!

if command -v wrk >/dev/null; then
  client="wrk -t4 -c64 -d${seconds}s"
  wrk -t4 -c64 -d"${seconds}s" "$url" > "$work/load.out"
  total=$(awk '/requests in/ {print $1}' "$work/load.out")
  failed=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
                END {print n + 0}' "$work/load.out")
else
  client="Python keep-alive client, 64 connections (wrk is not installed)"
  read -r total failed < <("$py" - "$port" "$seconds" <<'PY'
import http.client, sys, threading, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.time() + seconds
counts = []
def run():
    ok = bad = 0
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    while time.time() < end:
        try:
            conn.request("GET", "/tavu/shared/small.bin")
            r = conn.getresponse()
            body = r.read()
            if r.status == 200 and len(body) == 4096:
                ok += 1
            else:
                bad += 1
        except Exception:
            bad += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    counts.append((ok, bad))
threads = [threading.Thread(target=run) for _ in range(64)]
for t in threads: t.start()
for t in threads: t.join()
print(sum(o + b for o, b in counts), sum(b for _, b in counts))
PY
)
fi
wait "$crasher"
sleep 0.2
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
read -r server one together < "$work/rss"
seen=$(grep -c "thumbnail helper killed by signal" "$work/home/.tavu/debug.log" 2>/dev/null || true)
answered=$(grep -c '^404$' "$work/crash-codes" || true)
made=$(ls "$work/cache" | grep -c '^PREVIEWIMAGESALUT' || true)
awk -v c="$client" -v t="$total" -v f="$failed" -v s="$server" -v o="$one" -v a="$together" \
    -v seen="$seen" -v ans="$answered" -v n="$crashes" -v made="$made" -v sec="$seconds" 'BEGIN {
  printf "\n4 KiB GET for %d s, %s, background pass over 20 photos\n", sec, c
  printf "  requests %d, failed %d\n", t, f
  printf "  helper crashes: %d of %d pictures answered 404, %d crashes in the debug log\n", ans, n, seen
  printf "  thumbnails made by the background pass meanwhile: %d\n", made
  printf "  peak RSS: server %.1f MiB; largest helper %.1f MiB; all helpers at once %.1f MiB\n",
         s / 1024, o / 1024, a / 1024
}'
