#!/usr/bin/env bash
# Thumbnails of large photos on request, beside the two usual command-line tools:
#   twenty 4000 x 3000 JPEG photos, each thumbnail made through GET /tavu/preview (background
#   pass off, empty cache), then `vipsthumbnail --size 64x64!` and `convert -resize 64x64!` on
#   the same files, one file after another; three rounds, the best round of each counts.
#   Then the same twenty requested six at a time, as a browser showing a folder does.
#   The peak resident memory of the server and of its thumbnail helpers is read from /proc
#   after each part (the helpers stay a minute after their last picture).
# Usage: bench/preview.sh [path/to/tavu]   (needs: curl python3-pil; vipsthumbnail and
#        convert, from libvips-tools and imagemagick, are left out when missing)
set -euo pipefail
tavu=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tavu}
py=/usr/bin/python3
for tool in curl "$py"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 1; }
done
# A tool is there when it runs; vipsthumbnail answers -version with a complaint and a failure.
have() { command -v "$1" >/dev/null && { "$1" -version 2>&1 || true; } | grep -qiv 'not installed'; }
have_vips=0 have_magick=0
have vipsthumbnail && have_vips=1 || echo "missing: vipsthumbnail (libvips-tools), left out"
have convert && have_magick=1 || echo "missing: convert (imagemagick), left out"
"$py" -c 'import PIL' 2>/dev/null || { echo "missing: python3-pil"; exit 1; }
[ -x "$tavu" ] || { echo "missing: $tavu (build first)"; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/photos" "$work/cache" "$work/home" "$work/out"

echo "drawing 20 photos of 4000 x 3000 ..."
"$py" - "$work/photos" <<'PY'
import sys
from PIL import Image, ImageFilter
out = sys.argv[1]
w, h = 4000, 3000
# Smooth colour fields with fine grain on top: about the entropy (and file size) of a
# phone photo, so the decoder does realistic work.
for i in range(20):
    base = Image.effect_noise((w // 40, h // 40), 60 + i).filter(ImageFilter.GaussianBlur(2))
    r = base.resize((w, h), Image.Resampling.BICUBIC)
    g = Image.linear_gradient("L").rotate(i * 17).resize((w, h), Image.Resampling.BILINEAR)
    b = Image.radial_gradient("L").resize((w, h), Image.Resampling.BILINEAR)
    grain = Image.effect_noise((w, h), 12)
    img = Image.merge("RGB", (Image.blend(r, grain, 0.25), Image.blend(g, grain, 0.2), b))
    img.save("%s/photo-%02d.jpg" % (out, i), "JPEG", quality=90)
PY
du -sh "$work/photos" | awk '{print "photos on disk: " $1}'

port=$("$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'image.preview = false\n' > "$work/tavu.ini"
HOME="$work/home" TMPDIR="$work/cache" "$tavu" --path="$work/photos" --port="$port" \
  --file="$work/tavu.ini" > "$work/tavu.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/tavu/files" && break
  sleep 0.1
done

now() { date +%s.%N; }
peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
helper_peak_kib() {
  local kids k m=0 v
  kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
  for k in $kids; do
    v=$(awk '/VmHWM/ {print $2}' "/proc/$k/status" 2>/dev/null || echo 0)
    [ "${v:-0}" -gt "$m" ] && m=$v
  done
  echo "$m"
}
url() { echo "http://127.0.0.1:$port/tavu/preview?file=%2Fphotos%2F$1"; }

run_tavu() {
  rm -f "$work/cache"/PREVIEWIMAGESALUT*
  local t0 t1 f
  t0=$(now)
  for f in "$work"/photos/*.jpg; do
    curl -sf -o /dev/null "$(url "$(basename "$f")")" || { echo "no thumbnail: $f"; exit 1; }
  done
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
run_vips() {
  local t0 t1 f
  t0=$(now)
  for f in "$work"/photos/*.jpg; do
    vipsthumbnail --size '64x64!' "$f" -o "$work/out/%s-vips.jpg"
  done
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
run_magick() {
  local t0 t1 f
  t0=$(now)
  for f in "$work"/photos/*.jpg; do
    convert "$f" -resize '64x64!' "$work/out/$(basename "$f" .jpg)-magick.jpg"
  done
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
best() { printf '%s\n' "$@" | sort -g | head -1; }

tavu_runs=() vips_runs=() magick_runs=()
for round in 1 2 3; do
  echo "round $round ..."
  tavu_runs+=("$(run_tavu)")
  [ "$have_vips" = 1 ] && vips_runs+=("$(run_vips)") || vips_runs+=(0)
  [ "$have_magick" = 1 ] && magick_runs+=("$(run_magick)") || magick_runs+=(0)
done
rss_seq=$(peak_kib)
helper_seq=$(helper_peak_kib)

# Six at a time, as a browser fetches the thumbnails of a listing.
rm -f "$work/cache"/PREVIEWIMAGESALUT*
t0=$(now)
for f in "$work"/photos/*.jpg; do url "$(basename "$f")"; done |
  xargs -P 6 -n 1 curl -sf -o /dev/null
t1=$(now)
t_par=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
rss_par=$(peak_kib)
helper_par=$(helper_peak_kib)
made=$(ls "$work/cache" | grep -c '^PREVIEWIMAGESALUT' || true)
[ "$made" -eq 20 ] || { echo "only $made thumbnails made"; exit 1; }

t_tavu=$(best "${tavu_runs[@]}")
t_vips=$(best "${vips_runs[@]}")
t_magick=$(best "${magick_runs[@]}")
awk -v t="$t_tavu" -v v="$t_vips" -v m="$t_magick" -v p="$t_par" \
    -v rs="$rss_seq" -v rp="$rss_par" -v hs="$helper_seq" -v hp="$helper_par" -v runs="${tavu_runs[*]} | ${vips_runs[*]} | ${magick_runs[*]}" 'BEGIN {
  printf "\n20 thumbnails of 4000x3000 JPEG photos, 64x64, one after another (best of 3 rounds)\n"
  printf "  %-34s %7.2f s\n", "tavu GET /tavu/preview", t
  if (v > 0) printf "  %-34s %7.2f s   (tavu %.1fx faster)\n", "vipsthumbnail --size 64x64!", v, v / t
  else printf "  %-34s   (not installed)\n", "vipsthumbnail --size 64x64!"
  if (m > 0) printf "  %-34s %7.2f s   (tavu %.1fx faster)\n", "convert -resize 64x64!", m, m / t
  else printf "  %-34s   (not installed)\n", "convert -resize 64x64!"
  printf "  %-34s %7.2f s\n", "tavu, six requests at a time", p
  printf "  tavu peak RSS: %.1f MiB one at a time, %.1f MiB six at a time\n", rs / 1024, rp / 1024
  printf "  largest helper peak RSS: %.1f MiB one at a time, %.1f MiB six at a time\n", hs / 1024, hp / 1024
  printf "  all rounds (tavu | vipsthumbnail | convert): %s\n", runs
}'
