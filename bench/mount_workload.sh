#!/usr/bin/env bash
# What a mounted drive costs: the same `rclone mount` (--vfs-cache-mode full, written back at
# once) of three WebDAV servers over a folder on the same disk, on loopback:
#   tavu's /webdav, Apache's mod_dav (dav_fs, its own configuration in the work folder) and
#   `rclone serve webdav`.
# Through each mount, one run of:
#   1. unpack: tar unpacks a source tree (the project's src/ and tests/, a few hundred files,
#      plus an empty file, a 4 KiB one and a 9 MB one) into the mount; the time runs until
#      the share on disk holds every file byte for byte
#   2. moves: a folder renamed, a folder moved into another and a large file moved; the time
#      runs until the share on disk holds the new tree
# Every mount is unmounted and every process ended by its pid, whatever way the run ends.
# Usage: bench/mount_workload.sh [path/to/tavu]
#   SERVERS="tavu apache" picks some; KEEP_LOGS=DIR keeps the mounts' logs there (with
#   RCLONE_DUMP=headers they show every request).
#   (needs: fuse3 rclone apache2 curl python3 tar, root or /dev/fuse open to the user)
here=$(cd "$(dirname "$0")" && pwd)
set -- "${1:-$here/../build/tavu}"
# The work folder, the tavu server by pid, mounts that are always undone.
# shellcheck source=../tests/mount/mount_common.sh
. "$here/../tests/mount/mount_common.sh"
[ -x "$TAVU_BIN" ] || fail "missing: $TAVU_BIN (build first)"
for tool in apache2 rclone curl python3 tar; do need "$tool"; done
apache_modules=/usr/lib/apache2/modules
[ -f "$apache_modules/mod_dav_fs.so" ] || fail "missing: Apache's mod_dav_fs (package apache2)"
need_fuse

make_source_tree "$here/.."
export HOME="$WORK/home"
mkdir -p "$HOME"
: >"$WORK/rclone.conf"
export RCLONE_CONFIG="$WORK/rclone.conf"
export RCLONE_CONFIG_DAV_TYPE=webdav
# The vendor tavu's README gives: rclone sends each file's time along (X-OC-Mtime), which
# tavu and rclone's own server apply and Apache ignores.
export RCLONE_CONFIG_DAV_VENDOR=owncloud

PEER_PID=

# Waits until `url` answers a PROPFIND of its root; false after 10 s.
wait_answers() {
  local url=$1 i code
  for ((i = 0; i < 100; i++)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' "$url" || true)
    [ "$code" = 207 ] && return 0
    [ -z "$PEER_PID" ] || kill -0 "$PEER_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# start_peer NAME SHARE: the server NAME over SHARE; sets URL.
start_peer() {
  local name=$1 share=$2 port
  PEER_PID=
  case "$name" in
    tavu)
      start_server "$share"
      URL="http://127.0.0.1:$PORT/webdav/"
      ;;
    apache)
      port=$(free_port)
      local conf="$WORK/apache-$name"
      mkdir -p "$conf"
      cat >"$conf/httpd.conf" <<CONF
ServerRoot $conf
DefaultRuntimeDir $conf
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $conf/httpd.pid
ErrorLog $conf/error.log
LoadModule mpm_event_module $apache_modules/mod_mpm_event.so
LoadModule authz_core_module $apache_modules/mod_authz_core.so
LoadModule alias_module $apache_modules/mod_alias.so
LoadModule dav_module $apache_modules/mod_dav.so
LoadModule dav_fs_module $apache_modules/mod_dav_fs.so
User nobody
Group nogroup
DavLockDB $conf/davlock
LimitRequestBody 0
Alias /webdav $share
<Directory $share>
  Dav On
  Require all granted
</Directory>
CONF
      # Its workers run as nobody: they reach the share through the work folder and write the
      # share and the lock database.
      chmod o+x "$WORK"
      chmod 777 "$conf" "$share"
      apache2 -f "$conf/httpd.conf" -k start -DFOREGROUND &
      PEER_PID=$!
      URL="http://127.0.0.1:$port/webdav/"
      ;;
    rclone)
      port=$(free_port)
      rclone serve webdav "$share" --addr "127.0.0.1:$port" --config /dev/null \
        --log-file "$WORK/serve.log" &
      PEER_PID=$!
      URL="http://127.0.0.1:$port/"
      ;;
  esac
  wait_answers "$URL" || fail "$name does not answer at $URL"
}

stop_peer() {
  stop_server
  if [ -n "$PEER_PID" ]; then
    end_pid "$PEER_PID" 10
    PEER_PID=
  fi
}
# The mounts go first (they talk to the servers), then the servers, then the work folder.
trap 'unmount_all; stop_peer; cleanup' EXIT

# Waits until the share on disk holds the tree `want`: names and sizes first, cheaply, then
# the bytes of every file. Fails after 120 s.
wait_holds() {
  local want=$1 share=$2 i wl
  wl=$(cd "$want" && find . -mindepth 1 -printf '%y %s %P\n' | sed 's/^d [0-9]* /d /' | sort)
  for ((i = 0; i < 1200; i++)); do
    if [ "$wl" = "$(cd "$share" && find . -mindepth 1 -printf '%y %s %P\n' 2>/dev/null |
      sed 's/^d [0-9]* /d /' | sort)" ] && same_tree "$want" "$share" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  same_tree "$want" "$share" || true
  fail "the share still differs from what was written after 120 s"
}

now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }

declare -A UNPACK MOVES
run_one() {
  local name=$1 share="$WORK/share-$1" want="$WORK/want-$1" mnt="$WORK/mnt-$1"
  mkdir -p "$share" "$want" "$mnt"
  cp -r "$WORK/tree-ref" "$want/tree"
  start_peer "$name" "$share"
  export RCLONE_CONFIG_DAV_URL=$URL
  rclone mount dav: "$mnt" --vfs-cache-mode full --vfs-write-back 0s \
    --cache-dir "$WORK/cache-$name" --log-file "$WORK/mount-$name.log" -v &
  local mpid=$!
  track_mount "$mnt" "$mpid"
  wait_mounted "$mnt" "$mpid" 20 || fail "$name: rclone did not mount $URL"

  local t
  t=$(now)
  mkdir "$mnt/tree"
  tar -C "$mnt/tree" --no-same-owner --no-same-permissions -xf "$WORK/tree.tar" ||
    fail "$name: unpacking"
  wait_holds "$WORK/tree-ref" "$share/tree"
  UNPACK[$name]=$(since "$t")

  t=$(now)
  mv "$mnt/tree/src" "$mnt/tree/code" && mv "$want/tree/src" "$want/tree/code"
  mv "$mnt/tree/tests/unit" "$mnt/tree/code/unit-tests" &&
    mv "$want/tree/tests/unit" "$want/tree/code/unit-tests"
  mv "$mnt/tree/large.bin" "$mnt/tree/code/large.bin" &&
    mv "$want/tree/large.bin" "$want/tree/code/large.bin"
  wait_holds "$want" "$share"
  MOVES[$name]=$(since "$t")

  unmount_now "$mnt" "$mpid"
  stop_peer
  local errors
  errors=$(grep -cE 'ERROR|CRITICAL' "$WORK/mount-$name.log" || true)
  echo "$name: unpack ${UNPACK[$name]} s, moves ${MOVES[$name]} s (rclone logged $errors errors)"
  [ -z "${KEEP_LOGS:-}" ] || { mkdir -p "$KEEP_LOGS" && cp "$WORK/mount-$name.log" "$KEEP_LOGS/"; }
  rm -rf "$share" "$want" "$WORK/cache-$name"
}

echo "rclone $(rclone version 2>/dev/null | head -n 1 | cut -d' ' -f2), $(apache2 -v | head -n 1 | cut -d' ' -f3), kernel $(uname -r)"
for name in ${SERVERS:-tavu apache rclone}; do run_one "$name"; done
python3 - "${UNPACK[tavu]:-}" "${UNPACK[apache]:-}" "${UNPACK[rclone]:-}" \
  "${MOVES[tavu]:-}" "${MOVES[apache]:-}" "${MOVES[rclone]:-}" <<'PY'
import sys
u, m = sys.argv[1:4], sys.argv[4:7]
for what, row in (("unpack", u), ("moves", m)):
    if not row[0]:
        continue
    parts = []
    for peer, v in (("Apache", row[1]), ("rclone serve", row[2])):
        if v:
            parts.append("%.2fx %s" % (float(row[0]) / float(v), peer))
    print("tavu %s: %s s, %s" % (what, row[0], ", ".join(parts)))
PY
