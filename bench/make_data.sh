#!/usr/bin/env bash
# Builds the benchmark data set in DIR; whatever already exists is kept, so re-runs are cheap.
#   big.bin        one random file (1 GiB; 256 MiB with --quick)
#   small.bin      4 KiB of random data
#   flat1k/ flat10k/ flat100k/   directories of 1,000 / 10,000 / 100,000 files (1 KiB each in
#                  flat1k and flat10k, empty in flat100k; --quick leaves out flat100k)
#   search1k/ search10k/ tree/   trees of about 1,000 / 10,000 / 100,000 small files (tree has
#                  20,000 with --quick); one name in a thousand contains "NeedLe"
#   mixed/         a folder of text and random files (300 MiB; 60 MiB with --quick)
#   photos/        twenty 4000 x 3000 JPEG photos (four with --quick)
#   put/           an empty directory the upload measurements write into
# Usage: bench/make_data.sh DIR [--quick]
set -euo pipefail
dir=${1:?usage: bench/make_data.sh DIR [--quick]}
quick=
[ "${2:-}" = --quick ] && quick=1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# ImageMagick draws the photos; the rest needs only coreutils and python3.
if [ "${TAVU_BENCH_NO_INSTALL:-}" != 1 ]; then
  . "$(dirname "$0")/../tools/deps.sh"
  tavu_install_missing imagemagick python3
fi
MiB=$((1024 * 1024))

big=$((1024 * MiB)); mixed=300; tree=100000; photos=20
if [ -n "$quick" ]; then big=$((256 * MiB)); mixed=60; tree=20000; photos=4; fi

# Files are written under a temporary name and renamed when complete, so an interrupted run
# never leaves a short file that a later run would take as done.
make_random() {  # path bytes
  [ -f "$1" ] && [ "$(stat -c %s "$1")" -eq "$2" ] && return 0
  echo "writing $1 ($2 bytes)" >&2
  head -c "$2" /dev/urandom > "$1.part" && mv "$1.part" "$1"
}
make_random "$dir/big.bin" "$big"
make_random "$dir/small.bin" 4096

python3 - "$dir" "$tree" "$mixed" "$quick" <<'PY'
import os, random, sys
root, tree_files, mixed_mib, quick = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

# A folder is complete once its marker beside it exists; inside, the marker would be counted
# by every listing.
def marker(path):
    return os.path.join(os.path.dirname(path), ".complete-" + os.path.basename(path))

def done(path):
    old = os.path.join(path, ".complete")
    if os.path.exists(old):
        os.rename(old, marker(path))
    return os.path.exists(marker(path))

def finish(path):
    open(marker(path), "w").close()

def flat(name, count, size):
    d = os.path.join(root, name)
    if done(d):
        return
    print("writing %s (%d files)" % (d, count), file=sys.stderr)
    os.makedirs(d, exist_ok=True)
    data = b"x" * size
    for i in range(count):
        with open(os.path.join(d, "file-%06d.txt" % i), "wb") as f:
            f.write(data)
    finish(d)

def tree(name, count):
    # Directories of 10 sub-directories of 100 files each.
    d = os.path.join(root, name)
    if done(d):
        return
    print("writing %s (%d files)" % (d, count), file=sys.stderr)
    n = 0
    a = 0
    while n < count:
        for b in range(10):
            sub = os.path.join(d, "d%03d" % a, "s%02d" % b)
            os.makedirs(sub, exist_ok=True)
            for _ in range(100):
                fname = "NeedLe-%d.dat" % n if n % 1000 == 0 else "f%06d.dat" % n
                with open(os.path.join(sub, fname), "wb") as f:
                    f.write(b"%d\n" % n)
                n += 1
        a += 1
    finish(d)

def mixed(name, mib):
    d = os.path.join(root, name)
    if done(d):
        return
    print("writing %s (%d MiB)" % (d, mib), file=sys.stderr)
    rnd = random.Random(7)
    words = ("file server folder archive network share upload download rename delete text "
             "note editor search thumbnail preview account password session token address "
             "rule mask read write directory listing stream chunk deflate entry header").split()
    def text(n):
        out, size = [], 0
        while size < n:
            line = " ".join(rnd.choices(words, k=rnd.randint(4, 14))) + " %d\n" % rnd.randint(0, 10**6)
            out.append(line)
            size += len(line)
        return "".join(out)[:n].encode()
    MiB = 1024 * 1024
    text_left = rand_left = mib * MiB // 2
    i = 0
    while text_left > 0 or rand_left > 0:
        sub = os.path.join(d, "dir%02d" % (i % 24), "sub%d" % (i % 3))
        os.makedirs(sub, exist_ok=True)
        if text_left > 0:
            n = min(text_left, rnd.choice([4096, 16384, 65536, 262144, 4 * MiB]))
            with open(os.path.join(sub, "notes%04d.txt" % i), "wb") as f:
                f.write(text(n))
            text_left -= n
        if rand_left > 0 and i % 4 == 0:
            n = min(rand_left, rnd.choice([256 * 1024, MiB, 8 * MiB, 24 * MiB]))
            with open(os.path.join(sub, "media%04d.bin" % i), "wb") as f:
                f.write(os.urandom(n))
            rand_left -= n
        i += 1
    finish(d)

flat("flat1k", 1000, 1024)
flat("flat10k", 10000, 1024)
if not quick:
    flat("flat100k", 100000, 0)
tree("search1k", 1000)
tree("search10k", 10000)
tree("tree", tree_files)
mixed("mixed", mixed_mib)
os.makedirs(os.path.join(root, "put"), exist_ok=True)
PY

# Photos: gradients with noise, so that they compress like real pictures.
mkdir -p "$dir/photos"
colours=(navy-orange darkgreen-khaki maroon-skyblue black-white purple-gold)
for i in $(seq -w 1 "$photos"); do
  f=$dir/photos/photo$i.jpg
  [ -f "$f" ] && continue
  echo "writing $f" >&2
  convert -size 4000x3000 -seed "$((10#$i))" "gradient:${colours[$((10#$i % 5))]}" \
    -attenuate 0.4 +noise Gaussian -quality 88 "jpeg:$f.part"
  mv "$f.part" "$f"
done

# Servers whose workers run as another user read everything and write into put/.
chmod -R a+rX "$dir"
chmod 777 "$dir/put"
echo "data ready in $dir" >&2
