#!/usr/bin/env bash
# /webdav mounted with davfs2 (`mount -t davfs`), as the guest of an open share and with an
# account: a source tree copied in with cp, the unmount (which sends what davfs2 still holds),
# then the share on disk compared with the tree (cmp of every file), and every file read back
# by its name through a fresh mount.
#
# Listing is not checked: this davfs2 answers "Invalid argument" to reading a directory of
# this machine's mounts against other WebDAV servers too, so it is the environment's, not the
# server's. davfs2 writes its messages to the system log, which is not kept here; the output of
# mount and umount is checked instead.
#
# usage: davfs_test.sh TAVU_BINARY SOURCE_DIR
. "$(dirname "$0")/mount_common.sh"
SOURCES=${2:?usage: $0 TAVU_BINARY SOURCE_DIR}
need curl
[ -e /dev/fuse ] || skip "/dev/fuse is missing: no FUSE mounts on this machine"
command -v mount.davfs >/dev/null || skip "mount.davfs is missing (package davfs2)"
command -v mountpoint >/dev/null || skip "mountpoint is missing (package util-linux)"
# Without a line in /etc/fstab only root may mount davfs2.
[ "$(id -u)" -eq 0 ] || skip "davfs2 mounts need root here (uid $(id -u))"
echo "using davfs2 $(dpkg-query -W -f='${Version}' davfs2 2>/dev/null || echo unknown), kernel $(uname -r)"

# mount.davfs works as its own user (davfs2) in its cache folder, as in /var/cache/davfs2:
# the way to the folder is open to pass through (not to list), the folder to its group.
chmod 711 "$WORK"
DAV_GROUP=$(id -gn davfs2 2>/dev/null || echo davfs2)
make_source_tree "$SOURCES"
DAV_PID=

# mount_dav NAME [USER PASSWORD]: mounts the running server's /webdav at $WORK/mnt-NAME.
mount_dav() {
  local name=$1 user=${2:-} pass=${3:-} mnt="$WORK/mnt-$1"
  local cache="$WORK/davcache-$name"
  mkdir -p "$mnt" "$cache"
  chgrp "$DAV_GROUP" "$cache" && chmod 775 "$cache" || fail "$name: cache folder"
  local url="http://127.0.0.1:$PORT/webdav/"
  (
    umask 077
    printf '%s "%s" "%s"\n' "$url" "$user" "$pass" >"$WORK/secrets-$name"
  )
  printf 'cache_dir %s\nsecrets %s\n' "$cache" "$WORK/secrets-$name" >"$WORK/davfs2-$name.conf"
  mount -t davfs "$url" "$mnt" -o "conf=$WORK/davfs2-$name.conf" </dev/null \
    >>"$WORK/davfs-$name.log" 2>&1 || {
    cat "$WORK/davfs-$name.log" >&2
    fail "$name: mount -t davfs failed"
  }
  # The helper's pid, from the file it keeps while it serves the mount (named after the mount
  # point, each / a -).
  local pidfile
  pidfile="/var/run/mount.davfs/$(tr / - <<<"${mnt#/}").pid"
  DAV_PID=$(cat "$pidfile" 2>/dev/null || true)
  track_mount "$mnt" "$DAV_PID"
  wait_mounted "$mnt" "$DAV_PID" 10 || fail "$name: not mounted"
}

round_trip() {
  local who=$1 user=${2:-} pass=${3:-}
  local share="$WORK/share-$who" mnt="$WORK/mnt-$who"
  mkdir -p "$share"
  if [ -n "$user" ]; then
    start_server "$share" --rule="::|$user:$pass:rwd"
  else
    start_server "$share"
  fi
  local start=$SECONDS
  mount_dav "$who" "$user" "$pass"
  cp -r "$WORK/tree-ref" "$mnt/tree" || fail "$who: copying the tree in"
  unmount_now "$mnt" "$DAV_PID"
  local copied=$((SECONDS - start))
  same_tree "$WORK/tree-ref" "$share/tree" || {
    tail -n 20 "$WORK/server.log" >&2
    fail "$who: the share on disk differs from the tree copied in"
  }
  check_no_own_names "$share"

  # Every file by its name through a fresh mount (and a fresh cache).
  rm -rf "$WORK/davcache-$who"
  mount_dav "$who" "$user" "$pass"
  local f n=0
  while IFS= read -r -d '' f; do
    cmp -s "$WORK/tree-ref/$f" "$mnt/tree/$f" || fail "$who: read back differs: $f"
    n=$((n + 1))
  done < <(cd "$WORK/tree-ref" && find . -type f -printf '%P\0')
  unmount_now "$mnt" "$DAV_PID"
  stop_server
  # Expected: umount's note that it waits for the helper to finish.
  check_log_clean "davfs2 ($who)" "$WORK/davfs-$who.log" '.' 'waiting for mount.davfs .* to terminate gracefully'
  echo "davfs2 ($who): copied in and unmounted in $copied s, $n files read back by name"
}

round_trip guest
round_trip account alice s3cret
