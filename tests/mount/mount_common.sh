# shellcheck shell=bash
# Shared by the mount tests: the WebDAV client support (a private work folder, the server by
# pid), plus mounts that are always undone. Every mount point lies in the work folder; at the
# end each mount is unmounted (fusermount3 -u, then umount, then a lazy unmount as the last
# resort) and the process that served it is ended by its pid, whatever way the run ends.
# A run that cannot mount at all exits with SKIP_CODE after printing why.
# shellcheck source=../webdav/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../webdav/common.sh"

SKIP_CODE=77
MOUNT_POINTS=()
MOUNT_PIDS=()

unmount_quietly() {
  local mnt=$1
  mountpoint -q "$mnt" 2>/dev/null || return 0
  # umount first: davfs2's helper sends what it still holds before it lets go.
  umount "$mnt" 2>/dev/null && return 0
  fusermount3 -u "$mnt" 2>/dev/null && return 0
  sleep 1
  umount "$mnt" 2>/dev/null && return 0
  fusermount3 -u "$mnt" 2>/dev/null && return 0
  echo "note: lazy unmount of $mnt" >&2
  fusermount3 -uz "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
}

# Ends `pid` with SIGTERM, then SIGKILL after `seconds`.
end_pid() {
  local pid=$1 seconds=${2:-10} i
  kill -0 "$pid" 2>/dev/null || {
    wait "$pid" 2>/dev/null || true
    return 0
  }
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

unmount_all() {
  local i
  for ((i = ${#MOUNT_POINTS[@]} - 1; i >= 0; i--)); do
    [ -n "${MOUNT_POINTS[i]}" ] && unmount_quietly "${MOUNT_POINTS[i]}"
  done
  for i in "${MOUNT_PIDS[@]}"; do
    [ -n "$i" ] && end_pid "$i" 5
  done
  MOUNT_POINTS=()
  MOUNT_PIDS=()
}

# The mounts go before the work folder does: it is never removed through a mount.
trap 'unmount_all; cleanup' EXIT

skip() {
  echo "SKIP: $*"
  exit "$SKIP_CODE"
}

# Remembers a mount (and the pid serving it, if any) for the cleanup.
track_mount() {
  MOUNT_POINTS+=("$1")
  MOUNT_PIDS+=("${2:-}")
}

# Waits until `mnt` is a mount point while `pid` (if given) runs; false after `seconds`.
wait_mounted() {
  local mnt=$1 pid=$2 seconds=${3:-20} i
  for ((i = 0; i < seconds * 10; i++)); do
    mountpoint -q "$mnt" && return 0
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Unmounts `mnt` as a user would, and waits for its process to end by itself.
unmount_now() {
  local mnt=$1 pid=${2:-} i
  fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt" || fail "could not unmount $mnt"
  if [ -n "$pid" ]; then
    for ((i = 0; i < 300; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "the process of $mnt ($pid) did not end after the unmount"
    wait "$pid" 2>/dev/null || true
  fi
}

# Skips the run unless FUSE mounts work here for this user: the device, the helper, and a
# trial mount of a local folder through rclone.
need_fuse() {
  [ -e /dev/fuse ] || skip "/dev/fuse is missing: no FUSE mounts on this machine"
  command -v fusermount3 >/dev/null || skip "fusermount3 is missing (package fuse3)"
  command -v mountpoint >/dev/null || skip "mountpoint is missing (package util-linux)"
  need rclone
  [ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "/dev/fuse is not open to uid $(id -u)"
  local mnt="$WORK/fuse-trial" src="$WORK/fuse-trial-src"
  mkdir -p "$mnt" "$src"
  rclone mount "$src" "$mnt" --config /dev/null >"$WORK/fuse-trial.log" 2>&1 &
  local pid=$!
  track_mount "$mnt" "$pid"
  if ! wait_mounted "$mnt" "$pid" 20; then
    local why
    why=$(tail -n 3 "$WORK/fuse-trial.log" | tr '\n' ' ')
    skip "a trial FUSE mount failed for uid $(id -u): $why"
  fi
  unmount_now "$mnt" "$pid"
}

# The project's own sources, copied away from the checkout first: a tree of a few hundred
# files in folders of several depths, as a tar archive in $WORK/tree.tar and unpacked in
# $WORK/tree-ref.
make_source_tree() {
  local sources=$1
  mkdir -p "$WORK/tree-ref"
  cp -r "$sources/src" "$sources/tests" "$WORK/tree-ref/"
  # Files of known sizes beside the text: empty, one block, larger than rclone's chunks.
  : >"$WORK/tree-ref/empty.txt"
  head -c 4096 /dev/urandom >"$WORK/tree-ref/block.bin"
  head -c 9000000 /dev/urandom >"$WORK/tree-ref/large.bin"
  tar -C "$WORK/tree-ref" -cf "$WORK/tree.tar" .
  echo "source tree: $(find "$WORK/tree-ref" -type f | wc -l) files," \
    "$(find "$WORK/tree-ref" -type d | wc -l) folders, $(du -sk "$WORK/tree-ref" | cut -f1) KiB"
}

# Same tree: the same names, and every file with the same bytes (cmp of each). Prints the
# first differences.
same_tree() {
  local a=$1 b=$2 la lb f
  la=$(cd "$a" && find . -mindepth 1 -printf '%y %P\n' | sort)
  lb=$(cd "$b" && find . -mindepth 1 -printf '%y %P\n' | sort)
  if [ "$la" != "$lb" ]; then
    diff <(echo "$la") <(echo "$lb") | head -n 10 >&2
    return 1
  fi
  while IFS= read -r -d '' f; do
    cmp -s "$a/$f" "$b/$f" || {
      echo "differs: $f" >&2
      return 1
    }
  done < <(cd "$a" && find . -type f -printf '%P\0')
}

# Fails when a client's log holds lines matching `pattern` (errors, warnings) other than those
# matching `expected` (lines the run caused on purpose).
check_log_clean() {
  local what=$1 log=$2 pattern=$3 expected=${4:-^$} bad
  bad=$(grep -E "$pattern" "$log" | grep -Ev "$expected" | head -n 10 || true)
  [ -z "$bad" ] || {
    echo "$bad" >&2
    fail "$what: the client reported errors or warnings"
  }
}
