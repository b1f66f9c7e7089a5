#!/usr/bin/env bash
# Shares on a file system other than the one the tests usually see: KIND is tmpfs, fuse (an
# rclone mount of a local folder: no extended attributes, no links, renames of its own), btrfs
# or xfs (a loop-mounted image). Over it run the black-box suites of the API and of WebDAV (every
# share, home and temporary folder of theirs on it) and litmus; then, with the file system
# mounted inside a share on the usual disk, WebDAV MOVE and COPY between the two, which the
# kernel cannot rename: the tree must arrive whole with its properties, and a move that cannot
# complete (a full disk) must leave the source as it was and nothing at the destination.
# Where the machine cannot make such a file system (no right to mount, no tools), the run is
# skipped with the reason.
#
# usage: other_fs_test.sh KIND TAVU_BINARY TEST_BINARY_DIR
KIND=${1:?usage: $0 KIND TAVU_BINARY TEST_BINARY_DIR}
shift
. "$(dirname "$0")/mount_common.sh"
TEST_BIN_DIR=${2:?usage: $0 KIND TAVU_BINARY TEST_BINARY_DIR}
need curl

# The folder on the usual disk that is shared in the cross-file-system part; the file system
# under test is mounted at $OUTER/other.
OUTER="$WORK/outer"
FS="$OUTER/other"
mkdir -p "$FS"

need_root_mount() {
  [ "$(id -u)" -eq 0 ] || skip "$KIND: mounting needs root here (uid $(id -u))"
}

mount_kind() {
  case "$KIND" in
    tmpfs)
      need_root_mount
      mount -t tmpfs -o size=512m,mode=0755 tavu-test "$FS" 2>"$WORK/mount.err" ||
        skip "tmpfs: $(cat "$WORK/mount.err")"
      track_mount "$FS"
      ;;
    fuse)
      need_fuse
      mkdir -p "$WORK/fuse-backing"
      # The cache mode rclone's own documentation advises for programs that write files, with
      # its own delay before a closed file is sent on. (With no delay this rclone sends a file
      # that was renamed while it was being sent under both names, and fails the rename now
      # and then: the mount's race, which the server's write-then-rename meets at every upload.)
      rclone mount "$WORK/fuse-backing" "$FS" --config /dev/null --vfs-cache-mode writes \
        --cache-dir "$WORK/fuse-cache" --log-file "$WORK/fuse.log" -v &
      local pid=$!
      track_mount "$FS" "$pid"
      wait_mounted "$FS" "$pid" 20 || {
        cat "$WORK/fuse.log" >&2
        fail "fuse: rclone did not mount a local folder"
      }
      ;;
    btrfs | xfs)
      need_root_mount
      command -v "mkfs.$KIND" >/dev/null ||
        skip "$KIND: mkfs.$KIND is missing (package $([ "$KIND" = btrfs ] && echo btrfs-progs || echo xfsprogs))"
      grep -qw "$KIND" /proc/filesystems || modprobe "$KIND" 2>/dev/null ||
        skip "$KIND: this kernel has no $KIND"
      # A sparse image: it takes on the disk only what is written to it. xfs wants 300 MiB.
      truncate -s 512M "$WORK/fs.img"
      "mkfs.$KIND" -q -f "$WORK/fs.img" >"$WORK/mkfs.log" 2>&1 || {
        cat "$WORK/mkfs.log" >&2
        fail "$KIND: mkfs.$KIND failed"
      }
      mount -o loop "$WORK/fs.img" "$FS" 2>"$WORK/mount.err" ||
        skip "$KIND: loop mount refused: $(cat "$WORK/mount.err")"
      track_mount "$FS"
      ;;
    ext4)
      # Not one of the registered kinds: a check of the loop-image path on machines without the
      # tools for the others.
      need_root_mount
      truncate -s 512M "$WORK/fs.img"
      mkfs.ext4 -q -F "$WORK/fs.img" >/dev/null 2>&1 || fail "ext4: mkfs.ext4 failed"
      mount -o loop "$WORK/fs.img" "$FS" 2>"$WORK/mount.err" ||
        skip "ext4: loop mount refused: $(cat "$WORK/mount.err")"
      track_mount "$FS"
      rmdir "$FS/lost+found" 2>/dev/null || true
      ;;
    *) fail "unknown kind $KIND" ;;
  esac
}

mount_kind
echo "$KIND: $(findmnt -n -o FSTYPE,OPTIONS --target "$FS" 2>/dev/null || echo mounted) at $FS"

# What the file system offers, told by trying: the suites' fixtures that need what it lacks
# are left out, with the reason.
probe() {
  local d="$FS/probe"
  mkdir -p "$d"
  : >"$d/f"
  HAS_SYMLINKS=yes HAS_HARDLINKS=yes HAS_XATTRS=yes
  ln -s f "$d/s" 2>/dev/null || HAS_SYMLINKS=no
  ln "$d/f" "$d/h" 2>/dev/null || HAS_HARDLINKS=no
  python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.tavu.probe", b"1")' "$d/f" \
    2>/dev/null || HAS_XATTRS=no
  rm -rf "$d"
  echo "$KIND: symbolic links $HAS_SYMLINKS, hard links $HAS_HARDLINKS, user extended attributes $HAS_XATTRS"
}
probe

# The black-box suites with every temporary folder of theirs (shares, homes, the servers'
# temporary folders) on the file system under test.
GTESTS=(webdav security_webdav file_ops upload_bodies listing search download folder_zip preview)
# Left out everywhere, as they test nothing of the file system: the login throttle's waits, and
# the hourly pass of the thumbnails with its timings.
EXCLUDE='WebdavGate.Authentication:Preview.BackgroundPassMakesAndCleansUp:Preview.PreviewsOffKeepsTheEndpointAndStopsThePass'
# Fixtures that make links, or a named pipe, to test how the server treats them: they cannot be
# made where the file system has none.
LINK_FIXTURES='WebdavGate.LinksAreJudgedWhereTheyLead:*Link*:FolderZip.SymlinksInside*'
LINK_FIXTURES+=':Delete.RemovesEntriesAndTrees:NewDir.CreatesEveryMissingLevel'
LINK_FIXTURES+=':Listing.FolderDownloadModes:FolderZip.ArchiveHoldsTheTreeInByteOrder'
LINK_FIXTURES+=':FolderZip.RootArchiveLeavesOutWhatTheAccountMayNotSee'
LINK_FIXTURES+=':Preview.CacheFilesAreServedAsStaticFiles:Preview.NoThumbnailIs404EveryTimeAndLeavesNoFile'

run_suites() {
  local exclude=$EXCLUDE t failed=()
  if [ "$HAS_SYMLINKS" = no ] || [ "$HAS_HARDLINKS" = no ]; then
    exclude+=":$LINK_FIXTURES"
    echo "$KIND: left out, as their fixtures make links or pipes: $LINK_FIXTURES"
  fi
  if [ "$KIND" = fuse ]; then
    # The archive tests keep the server's temporary folder beside the share; rclone's mount
    # sends a file that was removed while open after the removal ("corrupted on transfer"),
    # so a temporary archive there lingers for a moment. Archives of a share on the mount,
    # with the temporary folder elsewhere, are checked below (api_over_share).
    exclude+=':FolderZip.*'
    echo "$KIND: left out: FolderZip.* (the server's temporary folder cannot be on this mount)"
    # A folder renamed while a file in it is still to be sent reads that file empty for a
    # while (the same race of rclone's as in the mount tests); a 4 GiB sparse fixture is
    # refused by the mount.
    # A file's modification time set just after it was written now and then reads back, for
    # a moment, as the time it was written, and the conditional answers hang on that time.
    exclude+=':Rename.RenamesInPlace:DownloadOutcomes.EveryDownloadIsLoggedAndAbandonedOnesHarmNothing'
    exclude+=':Download.ConditionalRequests'
    echo "$KIND: left out: Rename.RenamesInPlace (rclone reads a file empty after its folder was renamed before it was sent)," \
      "DownloadOutcomes.EveryDownloadIsLoggedAndAbandonedOnesHarmNothing (rclone refuses its 4 GiB sparse fixture)," \
      "Download.ConditionalRequests (a time set on a file just written reads back as its writing time now and then)"
  fi
  mkdir -p "$FS/tmp"
  for t in "${GTESTS[@]}"; do
    local bin="$TEST_BIN_DIR/http_${t}_test"
    [ -x "$bin" ] || fail "$bin is missing"
    if ! TMPDIR="$FS/tmp" "$bin" --gtest_filter="-$exclude" --gtest_brief=1 \
      >"$WORK/gtest-$t.log" 2>&1; then
      cat "$WORK/gtest-$t.log" >&2
      failed+=("$t")
      continue
    fi
    echo "$KIND: $t: $(grep -Eo 'PASSED  \] [0-9]+' "$WORK/gtest-$t.log" | grep -Eo '[0-9]+$') passed"
  done
  [ ${#failed[@]} -eq 0 ] || fail "$KIND: these suites fail on this file system: ${failed[*]}"
  local left
  left=$(find "$FS/tmp" -mindepth 1 | head -n 5)
  if [ -n "$left" ] && [ "$KIND" = fuse ]; then
    # See above: what rclone still sends of files removed while open shows up for a moment.
    sleep 2
    left=$(find "$FS/tmp" -mindepth 1 -type f | head -n 5)
  fi
  [ -z "$left" ] || fail "$KIND: the suites left behind: $left"
}

run_litmus() {
  command -v litmus >/dev/null || fail "litmus is not installed (tools/test.sh installs it)"
  local share="$FS/litmus-share" log="$WORK/litmus.log"
  mkdir -p "$share"
  local suites="basic copymove props locks http"
  if [ "$KIND" = fuse ]; then
    # This rclone fails to open a file that was moved before it was sent on (EIO), and
    # copymove copies a folder right after moving it there; and when it has sent a file the
    # file's modification time changes, and with it the entity tag that the conditional
    # requests of locks and http check: the mount's doing, not the server's. Moves and copies
    # on the mount are checked below (cross_fs).
    suites="basic props"
    echo "$KIND: litmus copymove, locks, http left out (rclone cannot open a file moved before it was sent; a file's time changes once it is sent)"
  fi
  start_server "$share"
  if ! (cd "$WORK" && TESTS=$suites HOME="$WORK/home" timeout 300 litmus "http://127.0.0.1:$PORT/webdav/" \
    >"$log" 2>&1); then
    cat "$log" >&2
    fail "$KIND: litmus failed"
  fi
  if grep -E 'FAIL|SKIPPED|WARNING|warning' "$log" >/dev/null ||
    grep '^<- summary' "$log" | grep -v ' 0 failed' >/dev/null; then
    cat "$log" >&2
    fail "$KIND: litmus reports failures or warnings"
  fi
  if [ "$HAS_XATTRS" = no ]; then
    # litmus leaves its folder behind with the resource its props suite moved (prop2), whose
    # properties live in a side file here: that one belongs; any other is a stray.
    check_no_strays "$share"
  else
    check_no_own_names "$share"
  fi
  stop_server
  rm -rf "$share"
  echo "$KIND: litmus: $(grep -c '^<- summary' "$log") suites passed without warnings"
}

# As check_no_own_names, but where the file system takes no extended attributes a resource
# with properties keeps them in a side file beside it: only side files of resources that are
# gone, and temporary files, are strays.
check_no_strays() {
  local f stray=
  while IFS= read -r -d '' f; do
    case "$(basename "$f")" in
      .tavu-davprops-*)
        local of
        of="$(dirname "$f")/$(basename "$f" | sed 's/^\.tavu-davprops-//')"
        [ -e "$of" ] || stray+=" $f"
        ;;
      *) stray+=" $f" ;;
    esac
  done < <(find "$1" -name '.tavu-*' -print0)
  [ -z "$stray" ] || fail "$KIND: left behind:$stray"
}

# dav METHOD PATH [curl arguments]: the status of one request to the running server.
dav() {
  local method=$1 path=$2
  shift 2
  curl -s -o "$WORK/reply" -w '%{http_code}' -X "$method" "http://127.0.0.1:$PORT/webdav/$path" "$@"
}
expect() {
  local want=$1 what=$2 got
  shift 2
  got=$(dav "$@")
  [ "$got" = "$want" ] || {
    cat "$WORK/reply" >&2
    fail "$KIND: $what: status $got, expected $want"
  }
}
dest() { echo "Destination: http://127.0.0.1:$PORT/webdav/$1"; }

PROP='<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:tavu-test"><D:set><D:prop><Z:colour>blue</Z:colour></D:prop></D:set></D:propertyupdate>'
PROPFIND='<?xml version="1.0"?><D:propfind xmlns:D="DAV:" xmlns:Z="urn:tavu-test"><D:prop><Z:colour/></D:prop></D:propfind>'

# A folder `name` with a text, a file of a few MiB, a folder below and a property on the text.
make_dav_tree() {
  local name=$1
  expect 201 "MKCOL $name" MKCOL "$name"
  expect 201 "MKCOL $name/sub" MKCOL "$name/sub"
  expect 201 "PUT $name/a.txt" PUT "$name/a.txt" --data-binary 'alpha'
  expect 201 "PUT $name/sub/big.bin" PUT "$name/sub/big.bin" --data-binary "@$WORK/big.bin"
  expect 207 "PROPPATCH $name/a.txt" PROPPATCH "$name/a.txt" -H 'Content-Type: text/xml' \
    --data-binary "$PROP"
}

# The tree of make_dav_tree at `name`, checked through the server and on disk at `real`.
check_dav_tree() {
  local name=$1 real=$2
  [ "$(cat "$real/a.txt")" = alpha ] || fail "$KIND: $name/a.txt differs"
  cmp -s "$WORK/big.bin" "$real/sub/big.bin" || fail "$KIND: $name/sub/big.bin differs"
  expect 207 "PROPFIND $name/a.txt" PROPFIND "$name/a.txt" -H 'Depth: 0' \
    -H 'Content-Type: text/xml' --data-binary "$PROPFIND"
  grep -q 'colour[^>]*>blue<' "$WORK/reply" || {
    cat "$WORK/reply" >&2
    fail "$KIND: the property of $name/a.txt did not go along"
  }
}

cross_fs() {
  start_server "$OUTER"
  # From the usual disk onto the file system under test and back, as a move and as a copy.
  make_dav_tree moved
  expect 201 "MOVE across" MOVE moved -H "$(dest other/moved)"
  [ ! -e "$OUTER/moved" ] || fail "$KIND: the source of a move across is still there"
  check_dav_tree other/moved "$FS/moved"
  expect 201 "MOVE back" MOVE other/moved -H "$(dest back)"
  [ ! -e "$FS/moved" ] || fail "$KIND: the source of a move back is still there"
  check_dav_tree back "$OUTER/back"
  expect 201 "COPY across" COPY back -H "$(dest other/copied)"
  check_dav_tree other/copied "$FS/copied"
  check_dav_tree back "$OUTER/back"
  # Onto an existing file: replaced, 204.
  expect 201 "PUT other/old.txt" PUT other/old.txt --data-binary 'old'
  expect 204 "MOVE across onto a file" MOVE back/a.txt -H "$(dest other/old.txt)"
  [ "$(cat "$FS/old.txt")" = alpha ] || fail "$KIND: a move across did not replace the file"
  # Within the file system: a resource's properties follow its move and go with its removal
  # and with its folder's, side files included.
  make_dav_tree other/within
  expect 201 "MOVE within" MOVE other/within/a.txt -H "$(dest other/within/b.txt)"
  expect 207 "PROPFIND the moved file" PROPFIND other/within/b.txt -H 'Depth: 0' \
    -H 'Content-Type: text/xml' --data-binary "$PROPFIND"
  grep -q 'colour[^>]*>blue<' "$WORK/reply" || fail "$KIND: the property did not follow a move"
  check_no_strays "$OUTER"
  expect 204 "DELETE the moved file" DELETE other/within/b.txt
  [ -z "$(find "$FS/within" -maxdepth 1 -name '.tavu-*')" ] ||
    fail "$KIND: a removed file left $(find "$FS/within" -maxdepth 1 -name '.tavu-*')"
  expect 201 "PUT other/within/c.txt" PUT other/within/c.txt --data-binary 'gamma'
  expect 207 "PROPPATCH other/within/c.txt" PROPPATCH other/within/c.txt \
    -H 'Content-Type: text/xml' --data-binary "$PROP"
  expect 204 "DELETE other/within" DELETE other/within
  [ ! -e "$FS/within" ] || fail "$KIND: a removed folder left $(find "$FS/within" | head -n 5)"
  check_no_strays "$OUTER"
  stop_server
  rm -rf "${OUTER:?}/back" "${FS:?}/copied" "${FS:?}/old.txt"
  echo "$KIND: WebDAV MOVE and COPY between file systems carry the whole tree and its properties"
}

# A move across onto a file system too small for it: refused as a full disk, the source as it
# was, nothing left at the destination.
cross_fs_full() {
  need_root_mount
  local small="$FS/small"
  mkdir -p "$small"
  mount -t tmpfs -o size=1m,mode=0755 tavu-test-small "$small" 2>"$WORK/mount.err" || {
    echo "$KIND: the full-disk move left out: a small tmpfs cannot be mounted: $(cat "$WORK/mount.err")"
    return 0
  }
  track_mount "$small"
  start_server "$OUTER"
  make_dav_tree full
  expect 507 "MOVE onto a full disk" MOVE full -H "$(dest other/small/full)"
  [ ! -e "$small/full" ] || fail "$KIND: a failed move across left $(find "$small/full" | head -n 5)"
  check_dav_tree full "$OUTER/full"
  check_no_strays "$small"
  stop_server
  unmount_now "$small"
  echo "$KIND: a move across that cannot complete leaves the source whole and no partial copy"
}

# The API over a share on the file system, the server's temporary folder on the usual disk:
# an upload, the listing, a search, a folder archive and a thumbnail.
api_over_share() {
  local share="$FS/api-share"
  mkdir -p "$share/docs/deep"
  printf 'alpha\n' >"$share/docs/a.txt"
  printf 'deep\n' >"$share/docs/deep/needle-b.txt"
  # A plain red 300 x 200 PNG, written by hand.
  python3 -c '
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + b"\xc8\x1e\x1e" * 300 for _ in range(200))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 300, 200, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)' "$WORK/red.png" || fail "$KIND: could not make a picture"
  cp "$WORK/red.png" "$share/docs/red.png"
  start_server "$share"
  local base="http://127.0.0.1:$PORT" st
  st=$(curl -s -o "$WORK/reply" -w '%{http_code}' -F "folder=/docs" -F "file=@$WORK/big.bin;filename=up.bin" \
    "$base/tavu/upload")
  [ "$st" = 201 ] || fail "$KIND: API upload: status $st: $(cat "$WORK/reply")"
  cmp -s "$WORK/big.bin" "$share/docs/up.bin" || fail "$KIND: the uploaded file differs"
  st=$(curl -s -o "$WORK/reply" -w '%{http_code}' "$base/tavu/files?filepath=%2Fdocs")
  [ "$st" = 200 ] && grep -q 'up.bin' "$WORK/reply" && grep -q 'deep' "$WORK/reply" ||
    fail "$KIND: API listing: status $st: $(head -c 300 "$WORK/reply")"
  st=$(curl -s -o "$WORK/reply" -w '%{http_code}' "$base/tavu/search?str=needle")
  [ "$st" = 200 ] && grep -q 'needle-b.txt' "$WORK/reply" ||
    fail "$KIND: API search: status $st: $(head -c 300 "$WORK/reply")"
  st=$(curl -s -o "$WORK/docs.zip" -w '%{http_code}' "$base/tavu/downloaddir/docs.zip")
  [ "$st" = 200 ] && unzip -tq "$WORK/docs.zip" >/dev/null || fail "$KIND: folder archive: status $st"
  rm -rf "$WORK/unzipped" && mkdir "$WORK/unzipped" && unzip -q "$WORK/docs.zip" -d "$WORK/unzipped"
  same_tree "$share/docs" "$WORK/unzipped" || fail "$KIND: the archive differs from the folder"
  st=$(curl -s -o "$WORK/thumb" -w '%{http_code}' "$base/tavu/preview?file=%2Fdocs%2Fred.png")
  [ "$st" = 200 ] && [ "$(head -c 4 "$WORK/thumb" | od -An -tx1 | tr -d ' ')" = 89504e47 ] ||
    fail "$KIND: thumbnail: status $st"
  check_no_own_names "$share"
  stop_server
  rm -rf "$share"
  echo "$KIND: API upload, listing, search, folder archive and thumbnail over a share here"
}

start=$SECONDS
run_suites
run_litmus
head -c 3000000 /dev/urandom >"$WORK/big.bin"
api_over_share
cross_fs
[ "$KIND" != tmpfs ] || cross_fs_full
if [ "$KIND" = fuse ]; then
  # The file system's own complaints, for the report: what it refused the server.
  grep -E 'ERROR|CRITICAL' "$WORK/fuse.log" | sed 's/^[0-9/]* [0-9:]* //' | sort | uniq -c |
    sort -rn | head -n 5 | sed "s/^/$KIND: rclone logged: /" || true
fi
echo "$KIND: done in $((SECONDS - start)) s"
