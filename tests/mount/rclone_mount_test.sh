#!/usr/bin/env bash
# /webdav as a mounted drive that ordinary programs write to: `rclone mount` with
# --vfs-cache-mode off and with full (written back at once), once as the guest of an open share
# and once with an account. Through the mount a source tree is unpacked with tar, a folder
# renamed, a folder moved into another, a file appended to and a tree deleted; after the
# unmount the share on disk must hold exactly what was written (cmp of every file), and a fresh
# mount must read all of it back. rclone's log must hold no error or warning.
#
# Left out: `git commit` and a SQLite database through the mount. Both fail through this
# rclone's mount against other WebDAV servers as well ("invalid object", "database disk image
# is malformed"): the mount does not keep the writes of an open file in order with the reads
# of another open of it, which is the mount's limit, not the server's.
#
# usage: rclone_mount_test.sh TAVU_BINARY SOURCE_DIR
. "$(dirname "$0")/mount_common.sh"
SOURCES=${2:?usage: $0 TAVU_BINARY SOURCE_DIR}
need curl
need tar
need_fuse
echo "using $(rclone version 2>&1 | head -n 1) (package $(dpkg-query -W -f='${Version}' rclone 2>/dev/null || echo unknown))," \
  "fuse3 $(dpkg-query -W -f='${Version}' fuse3 2>/dev/null || echo unknown), kernel $(uname -r)"

export HOME="$WORK/home"
mkdir -p "$HOME"
: >"$WORK/rclone.conf"
export RCLONE_CONFIG="$WORK/rclone.conf"
export RCLONE_CONFIG_DAV_TYPE=webdav
export RCLONE_CONFIG_DAV_VENDOR=owncloud
make_source_tree "$SOURCES"

MNT_PID=

# mount_dav MODE NAME: mounts dav: at $WORK/mnt-NAME with the cache MODE; sets MNT_PID.
mount_dav() {
  local mode=$1 name=$2 mnt="$WORK/mnt-$2"
  mkdir -p "$mnt"
  local extra=()
  [ "$mode" = off ] || extra=(--vfs-write-back 0s --cache-dir "$WORK/cache-$name")
  rclone mount dav: "$mnt" --vfs-cache-mode "$mode" "${extra[@]}" \
    --retries 1 --low-level-retries 1 --contimeout 5s --timeout 30s \
    --log-file "$WORK/rclone-$name.log" -v &
  MNT_PID=$!
  track_mount "$mnt" "$MNT_PID"
  wait_mounted "$mnt" "$MNT_PID" 20 || {
    cat "$WORK/rclone-$name.log" >&2
    fail "$name: rclone did not mount"
  }
}

# Waits until the share on disk holds the tree `want` (what was written through the mount):
# with a cache, files are sent after they were closed (the kernel's release comes after the
# close returns, so the mount's own figures of queued uploads can read zero meanwhile).
wait_share_holds() {
  local name=$1 want=$2 share=$3 i
  for ((i = 0; i < 300; i++)); do
    same_tree "$want" "$share" 2>/dev/null && return 0
    sleep 0.2
  done
  show_logs "$name"
  same_tree "$want" "$share" || true
  fail "$name: the share on disk still differs from what was written after 60 s"
}

# The ends of both logs, for a failed comparison.
show_logs() {
  echo "--- rclone's log (last lines):" >&2
  tail -n 40 "$WORK/rclone-$1.log" >&2
  echo "--- the server's log (last lines):" >&2
  tail -n 40 "$WORK/server.log" >&2
}

# What rclone logs when it refuses the append without a cache.
tail_of_append_refusal() {
  echo "tree/code/main.cpp: WriteFileHandle.*without --vfs-cache-mode >= writes"
}

workload() {
  local mode=$1 who=$2 name="$1-$2"
  local share="$WORK/share-$name" want="$WORK/want-$name" mnt="$WORK/mnt-$name"
  mkdir -p "$share" "$want"
  cp -r "$WORK/tree-ref" "$want/tree"
  if [ "$who" = account ]; then
    start_server "$share" --rule="::|alice:s3cret:rwd"
    export RCLONE_CONFIG_DAV_USER=alice
    RCLONE_CONFIG_DAV_PASS=$(rclone obscure s3cret)
    export RCLONE_CONFIG_DAV_PASS
  else
    start_server "$share"
    unset RCLONE_CONFIG_DAV_USER RCLONE_CONFIG_DAV_PASS
  fi
  export RCLONE_CONFIG_DAV_URL="http://127.0.0.1:$PORT/webdav/"

  local start=$SECONDS
  mount_dav "$mode" "$name"
  mkdir "$mnt/tree" || fail "$name: mkdir"
  # Owners and permissions are the server's to choose; the bytes, names and folders are not.
  tar -C "$mnt/tree" --no-same-owner --no-same-permissions -xf "$WORK/tree.tar" ||
    fail "$name: unpacking the tree"
  # This rclone renames a folder on the server while files in it are still being sent, and
  # then sends them to the old path (where the server rightly answers 409): the moves wait
  # until the unpacked files are all on the server.
  wait_share_holds "$name" "$WORK/tree-ref" "$share/tree"
  local unpacked=$((SECONDS - start))

  mv "$mnt/tree/src" "$mnt/tree/code" || fail "$name: renaming a folder"
  mv "$want/tree/src" "$want/tree/code"
  mv "$mnt/tree/tests/unit" "$mnt/tree/code/unit-tests" || fail "$name: moving a folder"
  mv "$want/tree/tests/unit" "$want/tree/code/unit-tests"
  mv "$mnt/tree/large.bin" "$mnt/tree/code/large.bin" || fail "$name: moving a file"
  mv "$want/tree/large.bin" "$want/tree/code/large.bin"
  rm -r "$mnt/tree/tests/http" || fail "$name: deleting a tree"
  rm -r "$want/tree/tests/http"
  if [ "$mode" = off ]; then
    # Without a cache rclone writes a file only whole, from the start (its documented limit):
    # an append is refused by the mount before the server is asked.
    if printf 'appended\n' 2>/dev/null >>"$mnt/tree/code/main.cpp"; then
      fail "$name: an append went through a mount that cannot append; compare what it did"
    fi
    echo "rclone mount ($name): append left out, the mount refuses it without a cache"
  else
    printf 'appended through the mount\n' >>"$mnt/tree/code/main.cpp" || fail "$name: append"
    printf 'appended through the mount\n' >>"$want/tree/code/main.cpp"
  fi
  # A file replaced by one of the same name and size: the new bytes, not the cached old ones.
  printf 'version 1' >"$mnt/tree/note.txt" && printf 'version 2' >"$mnt/tree/note.txt" ||
    fail "$name: rewriting a file"
  printf 'version 2' >"$want/tree/note.txt"
  [ "$(cat "$mnt/tree/note.txt")" = "version 2" ] || fail "$name: read back an old version"
  wait_share_holds "$name" "$want" "$share"
  local worked=$((SECONDS - start))
  unmount_now "$mnt" "$MNT_PID"
  same_tree "$want" "$share" || fail "$name: the unmount changed the share"
  check_no_own_names "$share"

  # Everything read back through a fresh mount (and a fresh cache).
  rm -rf "$WORK/cache-$name"
  mount_dav "$mode" "$name"
  same_tree "$want" "$mnt" || {
    show_logs "$name"
    fail "$name: a fresh mount reads back something else"
  }
  unmount_now "$mnt" "$MNT_PID"
  stop_server

  # Expected: without a cache, the refusal of the append.
  local expected='^$'
  [ "$mode" != off ] || expected=$(tail_of_append_refusal)
  check_log_clean "rclone mount ($name)" "$WORK/rclone-$name.log" 'ERROR|NOTICE|CRITICAL|WARN' \
    "$expected"
  echo "rclone mount ($name): unpack $unpacked s, whole workload $worked s, read back intact"
}

for mode in ${MODES:-off full}; do
  for who in guest account; do
    workload "$mode" "$who"
  done
done
