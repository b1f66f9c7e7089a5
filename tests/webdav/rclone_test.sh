#!/usr/bin/env bash
# rclone as a real client: a tree copied up, listed with its sizes and modification times,
# moved and partly deleted on the server, copied back and compared byte for byte; once as the
# guest and once with an account (which the guest then cannot reach).
. "$(dirname "$0")/common.sh"
need rclone
need curl
echo "using $(rclone version 2>&1 | head -n 1) (package $(dpkg-query -W -f='${Version}' rclone 2>/dev/null || echo unknown))"

export HOME="$WORK/home"
mkdir -p "$HOME"
# The remote lives in the environment; rclone writes no configuration file.
export RCLONE_CONFIG="$WORK/none.conf"
export RCLONE_CONFIG_DAV_TYPE=webdav
# This vendor sends modification times along with uploads (X-OC-Mtime).
export RCLONE_CONFIG_DAV_VENDOR=owncloud
RC=(rclone -q --retries 1 --low-level-retries 1 --contimeout 5s --timeout 30s)

make_tree() {
  local src=$1
  mkdir -p "$src/sub/deep" "$src/empty dir"
  printf 'alpha\n' >"$src/a.txt"
  head -c 3000000 /dev/urandom >"$src/sub/big.bin"
  printf 'deep\n' >"$src/sub/deep/c.txt"
  printf 'spaces and umlauts\n' >"$src/spaced name ä.txt"
  : >"$src/sub/zero.txt"
  # Fixed times in the past, so that a kept time is told from an upload time.
  find "$src" -type f -exec touch -d '2021-03-04 05:06:07 UTC' {} +
}

# "size path" and "epoch-seconds path" lines of a listing, sorted.
local_sizes() { (cd "$1" && find . -type f -printf '%s %P\n' | sort); }
local_times() { (cd "$1" && find . -type f -printf '%Ts %P\n' | sort); }
remote_sizes() { "${RC[@]}" lsf -R --files-only --format sp --separator ' ' "$1" | sort; }
remote_times() {
  "${RC[@]}" lsf -R --files-only --format tp --separator '|' "$1" |
    while IFS='|' read -r t p; do echo "$(date -u -d "$t" +%s) $p"; done | sort
}

round_trip() {
  local what=$1
  local share="$WORK/share-$what" src="$WORK/src-$what" back="$WORK/back-$what"
  mkdir -p "$share"
  make_tree "$src"
  export RCLONE_CONFIG_DAV_URL="http://127.0.0.1:$PORT/webdav/"

  "${RC[@]}" copy --create-empty-src-dirs "$src" dav:up || fail "$what: copy up"
  [ "$(remote_sizes dav:up)" = "$(local_sizes "$src")" ] || fail "$what: sizes differ"
  [ "$(remote_times dav:up)" = "$(local_times "$src")" ] || {
    remote_times dav:up
    local_times "$src"
    fail "$what: modification times differ"
  }
  cmp "$src/sub/big.bin" "$share/up/sub/big.bin" || fail "$what: stored bytes differ"
  local top
  top=$("${RC[@]}" lsf dav:up)
  grep -qx 'empty dir/' <<<"$top" || fail "$what: empty directory missing: $top"

  # Server-side moves of a file and of a directory, then deletions.
  "${RC[@]}" moveto dav:up/a.txt dav:up/moved/a.txt || fail "$what: move file"
  "${RC[@]}" moveto dav:up/sub dav:up/sub2 || fail "$what: move directory"
  "${RC[@]}" deletefile dav:up/sub2/deep/c.txt || fail "$what: delete file"
  "${RC[@]}" purge "dav:up/empty dir" || fail "$what: purge directory"
  [ -f "$share/up/moved/a.txt" ] && [ ! -e "$share/up/a.txt" ] || fail "$what: file not moved"
  [ -f "$share/up/sub2/big.bin" ] && [ ! -e "$share/up/sub" ] || fail "$what: dir not moved"
  [ ! -e "$share/up/sub2/deep/c.txt" ] && [ ! -e "$share/up/empty dir" ] ||
    fail "$what: not deleted"

  "${RC[@]}" copy --create-empty-src-dirs dav:up "$back" || fail "$what: copy back"
  mkdir -p "$src/moved" && mv "$src/a.txt" "$src/moved/a.txt"
  mv "$src/sub" "$src/sub2" && rm "$src/sub2/deep/c.txt" && rmdir "$src/empty dir"
  diff -r "$src" "$back" >/dev/null || fail "$what: copied back tree differs"
  cmp "$src/sub2/big.bin" "$back/sub2/big.bin" || fail "$what: copied back bytes differ"
  check_no_own_names "$share"
  echo "rclone ($what): round trip complete"
}

mkdir -p "$WORK/share-guest"
start_server "$WORK/share-guest"
round_trip guest

mkdir -p "$WORK/share-account"
start_server "$WORK/share-account" --rule="::|alice:s3cret:rwd"
export RCLONE_CONFIG_DAV_URL="http://127.0.0.1:$PORT/webdav/"
if "${RC[@]}" lsf dav: >/dev/null 2>&1; then fail "the guest reached a share with accounts"; fi
export RCLONE_CONFIG_DAV_USER=alice
RCLONE_CONFIG_DAV_PASS=$(rclone obscure s3cret)
export RCLONE_CONFIG_DAV_PASS
round_trip account
stop_server
