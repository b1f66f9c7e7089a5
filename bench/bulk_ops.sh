#!/usr/bin/env bash
# Many entries at once, on loopback, beside the shell's own tools over the same files:
#   1. POST /tavu/move of 10,000 files (1 KiB each) into another folder of the same top path,
#      one request, beside `mv -t` of the same 10,000 files back
#   2. POST /tavu/copy of the folder of those 10,000 files, beside `cp -r` of it
#   3. POST /tavu/downloadfiles of 1,000 files (64 KiB each) chosen one by one, beside the
#      folder download of the folder that holds exactly them
# Each figure is the median of three runs; both sides read from the page cache. Every reply is
# checked (all entries done, archives that test clean), and the files go at the end.
# Usage: bench/bulk_ops.sh [path/to/tavu]    (needs: curl unzip python3)
set -euo pipefail
tavu=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tavu}
for tool in curl unzip python3; do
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

share=$work/share
mkdir -p "$share/many" "$share/moved" "$share/chosen" "$work/tmp" "$work/home"
python3 - "$share" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(11)
for i in range(10000):
    with open(os.path.join(root, "many", "file-%05d.txt" % i), "wb") as f:
        f.write(rnd.randbytes(1024))
words = b"file server folder archive share upload download rename text note entry ".split()
for i in range(1000):
    with open(os.path.join(root, "chosen", "pick-%04d.txt" % i), "wb") as f:
        if i % 2:
            f.write(rnd.randbytes(65536))
        else:
            f.write(b" ".join(rnd.choices(words, k=12000))[:65536])
PY
cat "$share"/many/* "$share"/chosen/* > /dev/null

free_port() {
  python3 -c 'import socket; s=socket.create_server(("", 0), family=socket.AF_INET6, dualstack_ipv6=True); print(s.getsockname()[1])'
}
for _ in 1 2 3 4 5; do
  port=$(free_port)
  TMPDIR="$work/tmp" HOME="$work/home" "$tavu" --path="$share" --port="$port" \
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
base="http://127.0.0.1:$port"

# The forms: each path percent-encoded once more, as the page sends them.
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
def form(name, pairs):
    with open(f"{work}/{name}", "w") as f:
        f.write("&".join(f"{k}={v}" for k, v in pairs))
form("move.form", [("from", "many%%252Ffile-%05d.txt" % i) for i in range(10000)] + [("to", "moved")])
form("copy.form", [("from", "many"), ("to", "copies")])
form("zip.form", [("files", "chosen%%252Fpick-%04d.txt" % i) for i in range(1000)] + [("name", "pick")])
PY

post() {  # route form output -> seconds
  curl -s -o "$3" -w '%{time_total}\n' -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-binary "@$work/$2" "$base$1"
}
all_done() {  # reply count
  python3 - "$1" "$2" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
bad = [e for e in r if not e["done"]]
if len(r) != int(sys.argv[2]) or bad:
    sys.exit("not all done: %d results, first failure %r" % (len(r), bad[:1]))
PY
}
seconds() { date +%s.%N; }
median() { python3 -c 'import sys; v=sorted(map(float, sys.argv[1:])); print(v[len(v)//2])' "$@"; }

tavu_move=() mv_back=() tavu_copy=() cp_r=() sel_zip=() dir_zip=()
for round in 1 2 3; do
  # move there with tavu, back with mv: the same 10,000 renames each way
  tavu_move+=("$(post /tavu/move move.form "$work/move.json")")
  all_done "$work/move.json" 10000
  [ "$(ls "$share/moved" | wc -l)" = 10000 ] || { echo "the move left files behind"; exit 1; }
  s=$(seconds); mv -t "$share/many" "$share"/moved/*; e=$(seconds)
  mv_back+=("$(python3 -c "print($e - $s)")")

  mkdir -p "$share/copies"
  tavu_copy+=("$(post /tavu/copy copy.form "$work/copy.json")")
  all_done "$work/copy.json" 1
  [ "$(ls "$share/copies/many" | wc -l)" = 10000 ] || { echo "the copy is not whole"; exit 1; }
  rm -rf "$share/copies"
  s=$(seconds); cp -r "$share/many" "$work/cp-copy"; e=$(seconds)
  cp_r+=("$(python3 -c "print($e - $s)")")
  rm -rf "$work/cp-copy"
  sync

  sel_zip+=("$(post /tavu/downloadfiles zip.form "$work/sel.zip")")
  dir_zip+=("$(curl -s -o "$work/dir.zip" -w '%{time_total}\n' "$base/tavu/downloaddir/chosen.zip")")
  unzip -tq "$work/sel.zip" > /dev/null || { echo "the chosen archive does not test clean"; exit 1; }
  unzip -tq "$work/dir.zip" > /dev/null || { echo "the folder archive does not test clean"; exit 1; }
  [ "$(unzip -Z1 "$work/sel.zip" | wc -l)" = 1000 ] || { echo "the chosen archive is short"; exit 1; }
done
left=$(find "$share" -name '.tavu-*' | wc -l)

python3 - "$(median "${tavu_move[@]}")" "$(median "${mv_back[@]}")" \
  "$(median "${tavu_copy[@]}")" "$(median "${cp_r[@]}")" \
  "$(median "${sel_zip[@]}")" "$(median "${dir_zip[@]}")" "$(stat -c %s "$work/sel.zip")" \
  "$left" <<'PY'
import sys
move, mv, copy, cp, sel, folder, size, left = sys.argv[1:]
move, mv, copy, cp, sel, folder = map(float, (move, mv, copy, cp, sel, folder))
print("move of 10,000 files : tavu %.3f s, mv -t %.3f s  -> %.2f x (goal <= 2)" % (move, mv, move / mv))
print("copy of 10,000 files : tavu %.3f s, cp -r %.3f s  -> %.2f x (goal <= 1.5)" % (copy, cp, copy / cp))
print("zip of 1,000 files   : chosen %.3f s, folder %.3f s -> %+.1f %% (goal within 10 %%), %.1f MB"
      % (sel, folder, (sel / folder - 1) * 100, int(size) / 1e6))
print("temporary names left : %s" % left)
PY
