#!/usr/bin/env bash
# rclone as a real client: a tree copied up, listed with its sizes and modification times,
# moved and partly deleted on the server, copied back and compared byte for byte; once as the
# guest and once with an account (which the guest then cannot reach). Then the README's
# recipes as a user types them: a remote made with `rclone config create ... vendor=owncloud`
# whose `sync` sees a change that keeps the size, and the guest of a share with accounts.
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

# The modification-time precision, in ns, that this rclone claims for the remote `dav:` with a
# vendor; rclone's "not supported" is a hundred years.
precision() {
  RCLONE_CONFIG_DAV_VENDOR=$1 "${RC[@]}" backend features dav: |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["Precision"])'
}
kept_times() { [ "$(precision "$1")" -lt 31536000000000000 ]; }

# sync_change REMOTE: syncs a one-file folder up, changes the file without changing its size
# (and gives it another time), syncs again; the server's bytes then show whether rclone saw it.
sync_change() {
  local remote=$1 src="$WORK/src-$1"
  mkdir -p "$src"
  printf 'version 1\n' >"$src/note.txt"
  touch -d '2021-03-04 05:06:07 UTC' "$src/note.txt"
  "${RC[@]}" sync "$src" "$remote:$remote" || fail "$remote: first sync"
  printf 'version 2\n' >"$src/note.txt"
  touch -d '2021-03-05 05:06:07 UTC' "$src/note.txt"
  "${RC[@]}" sync "$src" "$remote:$remote" || fail "$remote: second sync"
}

mkdir -p "$WORK/share-readme"
start_server "$WORK/share-readme" --rule="::r|alice:s3cret:rwd"
unset RCLONE_CONFIG_DAV_USER RCLONE_CONFIG_DAV_PASS
export RCLONE_CONFIG_DAV_URL="http://127.0.0.1:$PORT/webdav/"
echo "rclone: $(rclone version | head -1); modification-time precision claimed with" \
  "vendor=owncloud: $(precision owncloud) ns, with vendor=other: $(precision other) ns"

# The README's recipe, but for the address and the account, into a configuration file of its
# own as `rclone config create` writes it.
export RCLONE_CONFIG="$WORK/readme.conf"
: >"$RCLONE_CONFIG"
rclone config create tavu webdav url="http://127.0.0.1:$PORT/webdav" vendor=owncloud \
  user=alice pass=s3cret --obscure >/dev/null || fail "config create (owncloud)"
rclone config create plain webdav url="http://127.0.0.1:$PORT/webdav" vendor=other \
  user=alice pass=s3cret --obscure >/dev/null || fail "config create (other)"

# vendor=owncloud sends each file's time along (X-OC-Mtime) and compares times to the second:
# the same-size change is uploaded and the server keeps the new time.
kept_times owncloud || fail "this rclone keeps no modification times with vendor=owncloud"
sync_change tavu
[ "$(cat "$WORK/share-readme/tavu/note.txt")" = "version 2" ] ||
  fail "vendor=owncloud: sync missed a change of the same size"
[ "$(stat -c %Y "$WORK/share-readme/tavu/note.txt")" = "$(date -u -d '2021-03-05 05:06:07' +%s)" ] ||
  fail "vendor=owncloud: the server did not keep the modification time"
echo "rclone: vendor=owncloud keeps modification times; sync sees a same-size change"

# vendor=other claims no times (plain WebDAV cannot set one), so sync compares sizes only.
sync_change plain
if kept_times other; then
  [ "$(cat "$WORK/share-readme/plain/note.txt")" = "version 2" ] ||
    fail "vendor=other: sync missed a change of the same size although times are claimed"
  echo "rclone: this rclone keeps modification times with vendor=other as well"
else
  [ "$(cat "$WORK/share-readme/plain/note.txt")" = "version 1" ] ||
    fail "vendor=other: a same-size change was taken, against the claimed precision"
  echo "rclone: vendor=other keeps no modification times; sync misses a same-size change"
fi

# The guest of a share with accounts sends an empty name and password.
rclone config create guest webdav url="http://127.0.0.1:$PORT/webdav" vendor=owncloud \
  >/dev/null || fail "config create (guest)"
if "${RC[@]}" lsf guest: >/dev/null 2>&1; then fail "the guest listed without credentials"; fi
listed=$("${RC[@]}" lsf -R --header "Authorization: Basic Og==" guest:) ||
  fail "the guest's recipe did not list the share"
grep -qx 'tavu/note.txt' <<<"$listed" || fail "the guest's listing lacks a file: $listed"
echo "rclone: the guest lists the share with an empty name and password"
stop_server
