#!/usr/bin/env bash
# Resumable uploads on loopback: a 1 GiB file through /tavu/tus in one PATCH and in 64 MiB
# pieces, each beside the multipart upload of the same file through /tavu/upload (the runs
# alternate; each figure is the median of the runs), then one tus upload whose client is
# killed half-way and resumed: the bytes sent in all against the file's size, and the stored
# file's sha256 against the source's.
# Usage: bench/tus_upload.sh [path/to/tavu] [runs]    (needs: curl python3 sha256sum split ss)
set -euo pipefail
tavu=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tavu}
runs=${2:-3}
for tool in curl python3 sha256sum split ss; do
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

size=$((1024 * 1024 * 1024))
piece=$((64 * 1024 * 1024))
mkdir -p "$work/share/up" "$work/home" "$work/tmp" "$work/pieces"
echo "writing the 1 GiB source file in $work ..."
head -c "$size" /dev/urandom > "$work/src.bin"
(cd "$work/pieces" && split -b "$piece" -d -a 3 "$work/src.bin" piece.)
src_sha=$(sha256sum "$work/src.bin" | cut -d' ' -f1)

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
base="http://127.0.0.1:$port"
tus=(-H "Tus-Resumable: 1.0.0")
b64() { printf %s "$1" | base64 -w0; }

now() { date +%s.%N; }
check() {  # the stored file is whole, then goes
  local f="$work/share/up/$1"
  [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" = "$size" ] || { echo "$1: not stored whole"; exit 1; }
  rm -f "$f"
}
create() {  # the Location of a new upload of the whole size
  curl -s -o /dev/null -D - -X POST "${tus[@]}" -H "Upload-Length: $size" \
    -H "Upload-Metadata: filename $(b64 "$1"),folder $(b64 /up)" "$base/tavu/tus/" |
    tr -d '\r' | awk 'tolower($1) == "location:" {print $2}'
}
patch() {  # location offset file: prints the status
  curl -s -o /dev/null -w '%{http_code}' -X PATCH "${tus[@]}" \
    -H "Content-Type: application/offset+octet-stream" -H "Upload-Offset: $2" -T "$3" "$base$1"
}

multipart_run() {
  local t0 t1 code
  t0=$(now)
  code=$(curl -s -o /dev/null -w '%{http_code}' -F "folder=/up" -F "file=@$work/src.bin;filename=form.bin" \
    "$base/tavu/upload")
  t1=$(now)
  [ "$code" = 201 ] || { echo "multipart upload: status $code"; exit 1; }
  check form.bin
  python3 -c "print($size / ($t1 - $t0) / 1e6)"
}
tus_run() {  # pieces: 0 for one PATCH
  local t0 t1 loc offset=0 code f
  t0=$(now)
  loc=$(create tus.bin)
  if [ "$1" = 0 ]; then
    code=$(patch "$loc" 0 "$work/src.bin")
    [ "$code" = 204 ] || { echo "tus PATCH: status $code"; exit 1; }
  else
    for f in "$work"/pieces/piece.*; do
      code=$(patch "$loc" "$offset" "$f")
      [ "$code" = 204 ] || { echo "tus PATCH at $offset: status $code"; exit 1; }
      offset=$((offset + $(stat -c %s "$f")))
    done
  fi
  t1=$(now)
  check tus.bin
  python3 -c "print($size / ($t1 - $t0) / 1e6)"
}

cat "$work/src.bin" "$work"/pieces/* > /dev/null  # every run reads from the page cache
form=() one=() pieces=() form2=()
for i in $(seq 1 "$runs"); do
  form+=("$(multipart_run)")
  one+=("$(tus_run 0)")
  form2+=("$(multipart_run)")
  pieces+=("$(tus_run 1)")
  echo "run $i: multipart ${form[-1]} / ${form2[-1]}, tus one PATCH ${one[-1]}, tus 64 MiB pieces ${pieces[-1]} MB/s"
done

# Cut half-way: the client is killed once half the data is on the server's disk, then the
# upload resumes from the offset the server tells.
loc=$(create cut.bin)
curl -s -o /dev/null -X PATCH "${tus[@]}" -H "Content-Type: application/offset+octet-stream" \
  -H "Upload-Offset: 0" --limit-rate 300M -T "$work/src.bin" "$base$loc" &
client=$!
stored() { stat -c %s "$work"/share/up/.tavu-tus-*.part 2>/dev/null | head -1 || echo 0; }
while [ "$(stored)" -lt $((size / 2)) ]; do sleep 0.02; done
# What the client's socket sent (headers included), as the kernel counts it.
sent_first=$(ss -Htin state established "( dport = :$port )" | grep -o 'bytes_sent:[0-9]*' |
  cut -d: -f2 | sort -n | tail -1)
kill -9 "$client"
wait "$client" 2>/dev/null || true
sent_rest=
for _ in $(seq 1 100); do  # the server may still be taking the cut piece's last bytes
  offset=$(curl -s -o /dev/null -D - -I "${tus[@]}" "$base$loc" | tr -d '\r' |
    awk 'tolower($1) == "upload-offset:" {print $2}')
  # From a pipe curl sends the rest chunked. A refusal leaves it unread: tail then ends on a
  # broken pipe.
  out=$(tail -c +$((offset + 1)) "$work/src.bin" |
    curl -s -o /dev/null -w '%{http_code} %{size_upload}' -X PATCH "${tus[@]}" \
      -H "Content-Type: application/offset+octet-stream" -H "Upload-Offset: $offset" \
      -T - "$base$loc") || true
  [ "${out%% *}" = 204 ] && { sent_rest=${out#* }; break; }
  sleep 0.1
done
[ -n "$sent_rest" ] || { echo "the resumption failed: $out"; exit 1; }
cut_sha=$(sha256sum "$work/share/up/cut.bin" | cut -d' ' -f1)

python3 - "$size" "$offset" "$sent_first" "$sent_rest" "$src_sha" "$cut_sha" \
  "${form[*]} ${form2[*]}" "${one[*]}" "${pieces[*]}" <<'PY'
import statistics, sys
size, offset, first, rest = (int(x) for x in sys.argv[1:5])
src_sha, cut_sha = sys.argv[5:7]
form, one, pieces = ([float(x) for x in a.split()] for a in sys.argv[7:10])
m = statistics.median
print("multipart /tavu/upload : %7.0f MB/s (median of %d, %s)" % (m(form), len(form), " ".join("%.0f" % x for x in form)))
print("tus, one PATCH         : %7.0f MB/s (%s)  ratio %.2f (goal >= 0.9)" % (m(one), " ".join("%.0f" % x for x in one), m(one) / m(form)))
print("tus, 64 MiB pieces     : %7.0f MB/s (%s)  ratio %.2f (goal >= 0.8)" % (m(pieces), " ".join("%.0f" % x for x in pieces), m(pieces) / m(form)))
print("cut at %.1f %% (stored %d of %d), resumed: %d + %d bytes sent = %.3f x the size (goal <= 1.05)"
      % (100.0 * offset / size, offset, size, first, rest, (first + rest) / size))
print("sha256 %s: %s" % ("equal" if src_sha == cut_sha else "DIFFERENT", cut_sha))
PY
