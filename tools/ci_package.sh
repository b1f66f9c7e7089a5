#!/usr/bin/env bash
# Builds the Debian package from the release build and checks it without installing it on
# this machine: the control fields, the file list with owners and modes, the conffile, the
# maintainer scripts (run against stand-in commands), the manual page, the systemd unit, and
# the packaged binary reading the packaged configuration file, unpacked into a scratch root.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
tavu_install_missing "${TAVU_PACKAGE_PACKAGES[@]}"

# The README's package command.
bash tools/package.sh >/dev/null
debs=(build/package/tavu_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "expected one package in build/package, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# Control fields. The dependencies are those of the linked libraries plus the ones loaded or
# called at run time; a -dev package or a test tool there would drag half a build machine in.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tavu ] || fail "Package is '$(field Package)'"
version=$(sed -n 's/^project(tavu VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(field Version)" = "$version-1" ] || fail "Version is '$(field Version)', expected $version-1"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
dep_names=$(tr ',|' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for dep in libc6 libstdc++6 libssl3 libvips42 adduser; do
  grep -qxF -e "$dep" <<<"$dep_names" || fail "Depends lacks $dep: $depends"
done
for bad in -dev libgtest libcurl chromium litmus rclone nodejs; do
  if grep -qF -e "$bad" <<<"$dep_names"; then fail "Depends names '$bad': $depends"; fi
done
pass "control: $(field Package) $(field Version) $(field Architecture); Depends: $depends"

# Files, with their owners and modes, exactly.
expected=$(
  cat <<'EOF'
-rw-r----- root/root /etc/tavu/tavu.ini
-rw-r--r-- root/root /lib/systemd/system/tavu.service
-rwxr-xr-x root/root /usr/bin/tavu
-rw-r--r-- root/root /usr/share/doc/tavu/README.md
-rw-r--r-- root/root /usr/share/doc/tavu/examples/tavu.ini
-rw-r--r-- root/root /usr/share/doc/tavu/examples/tavu.service
-rw-r--r-- root/root /usr/share/man/man1/tavu.1.gz
EOF
)
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $1, $2, $6}' | LC_ALL=C sort -k3)
if [ "$actual" = "$expected" ]; then
  pass "files: $(wc -l <<<"$actual") as expected"
else
  fail "file list differs (expected, then actual):"
  diff <(echo "$expected") <(echo "$actual") >&2 || true
fi
dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $2 != "root/root"')
[ -z "$dirs" ] || fail "directories not owned by root: $dirs"

# Maintainer scripts and the conffile.
control=$work/control
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/tavu/tavu.ini ] || fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "$script missing or not executable"
done
[ ! -e "$control/preinst" ] || fail "unexpected preinst"
if command -v shellcheck >/dev/null; then
  if shellcheck -s sh "$control/postinst" "$control/prerm" "$control/postrm"; then
    pass "maintainer scripts: shellcheck clean"
  else
    fail "shellcheck found faults in the maintainer scripts"
  fi
fi

# postinst against stand-ins: PATH holds nothing but them, so no command can reach this
# machine, and every call is recorded. First a fresh install (no account yet), then an
# upgrade over an existing account.
stubs=$work/stubs
mkdir -p "$stubs"
for cmd in addgroup adduser install chown chmod dpkg-statoverride systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$work" >"$stubs/$cmd"
done
printf '#!/bin/sh\necho "getent $*" >>"%s/calls"\n[ -e "%s/account-exists" ]\n' "$work" "$work" >"$stubs/getent"
chmod +x "$stubs"/*
run_postinst() {
  rm -f "$work/calls"
  PATH=$stubs /bin/sh "$control/postinst" "$@" || fail "postinst $* exited with $?"
}
run_postinst configure ""
calls=$(cat "$work/calls")
for want in "addgroup --system --quiet tavu" \
  "adduser --system --quiet --ingroup tavu --home /var/lib/tavu --no-create-home --shell /usr/sbin/nologin --gecos tavu file server tavu"; do
  grep -qxF "$want" <<<"$calls" || fail "postinst did not run: $want"
done
for dir in /var/lib/tavu /var/lib/tavu/shared /var/log/tavu; do
  [ -d "$dir" ] || grep -qxF "install -d -o tavu -g tavu -m 0750 $dir" <<<"$calls" ||
    fail "postinst did not create $dir"
done
touch "$work/account-exists"
run_postinst configure 1.9-1
if grep -qE '^(addgroup|adduser)' "$work/calls"; then fail "postinst made the account again"; fi
PATH=$stubs /bin/sh "$control/postinst" bogus 2>/dev/null && fail "postinst accepted an unknown action"
pass "postinst: account and folders on install, nothing made twice on upgrade"

# Unpacked into a scratch root through dpkg itself (no maintainer script runs at --unpack),
# so the package database there records the conffile with its checksum.
root=$work/root
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  dpkg --root="$root" --log=/dev/null --unpack "$deb" >/dev/null
  status=$(dpkg --root="$root" -s tavu)
  grep -q '^Status: install ok unpacked$' <<<"$status" || fail "dpkg status in the scratch root: $status"
  grep -Eq '^ /etc/tavu/tavu.ini ' <<<"$(sed -n '/^Conffiles:/,/^[^ ]/p' <<<"$status")" ||
    fail "conffile not registered: $status"
  # Until configured, dpkg keeps a new conffile beside its final name.
  [ -f "$root/etc/tavu/tavu.ini.dpkg-new" ] || fail "dpkg did not unpack the conffile"
  pass "unpacked with dpkg --root; conffile registered"
fi
# The files under their final names, as after configuring.
dpkg-deb -x "$deb" "$root"
cmp -s "$root/etc/tavu/tavu.ini" packaging/tavu.ini || fail "/etc/tavu/tavu.ini differs from packaging/tavu.ini"
# The example configuration shows every key, set or commented out.
for key in path port allow rule log ssl.cert ssl.key image.preview html.title html.notice \
  folder.download session.timeout; do
  grep -Eq "^#?${key//./\\.} = " "$root/etc/tavu/tavu.ini" || fail "tavu.ini does not show the key $key"
done
cmp -s "$root/lib/systemd/system/tavu.service" packaging/tavu.service || fail "unit differs from packaging/tavu.service"

# The manual page is the binary's own --help-man text and renders without warnings.
if ! cmp -s <(gzip -dc "$root/usr/share/man/man1/tavu.1.gz") <("$root/usr/bin/tavu" --help-man); then
  fail "tavu.1.gz is not what the packaged binary's --help-man prints"
fi
if command -v groff >/dev/null; then
  warnings=$(gzip -dc "$root/usr/share/man/man1/tavu.1.gz" | groff -man -ww -z -Tutf8 2>&1 || true)
  [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
fi
pass "manual page: the binary's --help-man text"

# The unit, as systemd reads it, against the files of the scratch root.
# systemd resolves the targets the unit names and the programs it starts inside that root,
# so a copy of the root gets the machine's units and the one helper program; man looks the
# Documentation= page up in the packaged manual pages.
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  vroot=$work/verify-root
  cp -a "$root" "$vroot"
  cp -rn /lib/systemd/system/. "$vroot/lib/systemd/system/"
  cp /usr/bin/test "$vroot/usr/bin/test"
  if out=$(MANPATH=$vroot/usr/share/man systemd-analyze verify --root="$vroot" \
    /lib/systemd/system/tavu.service 2>&1) && [ -z "$out" ]; then
    pass "systemd-analyze verify: clean"
  else
    fail "systemd-analyze verify: $out"
  fi
  # The hardening as systemd scores it; printed for the log, not judged.
  systemd-analyze security --offline=yes --root="$vroot" /lib/systemd/system/tavu.service \
    2>/dev/null | tail -n 1 || true
else
  echo "skip: systemd-analyze is not installed"
fi
unit=$root/lib/systemd/system/tavu.service
for line in "User=tavu" "ExecStart=/usr/bin/tavu --path=/var/lib/tavu/shared --file=/etc/tavu/tavu.ini" \
  "AmbientCapabilities=CAP_NET_BIND_SERVICE" "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" \
  "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=read-only" "PrivateTmp=yes" \
  "StateDirectory=tavu tavu/shared" "LogsDirectory=tavu" "Environment=HOME=/var/lib/tavu"; do
  grep -qxF "$line" "$unit" || fail "unit lacks '$line'"
done

# The packaged binary with the packaged configuration, moved to a free port and temporary
# folders: the share is served, the guest may only read, the operation log is written.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mkdir -p "$work/share" "$work/fallback" "$work/home" "$work/logs"
echo "hello from the share" >"$work/share/hello.txt"
# A port found free can be taken before the server binds it (by any outgoing connection on
# the machine that the kernel gives it as its local port): then the server exits at once
# saying so, and another port is tried.
for _ in 1 2 3 4 5; do
  port=$(free_port)
  sed -e "s|^path = .*|path = $work/share|" -e "s|^port = .*|port = $port|" \
    -e "s|^log = .*|log = $work/logs|" "$root/etc/tavu/tavu.ini" >"$work/tavu.ini"
  HOME=$work/home TAVU_VERSION_URL=none "$root/usr/bin/tavu" --path="$work/fallback" \
    --file="$work/tavu.ini" >"$work/out" 2>"$work/err" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^- Webdav addresses:' "$work/out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^listen on $port fail" "$work/err" || break
  wait "$server_pid" 2>/dev/null || true
done
if grep -q '^- Webdav addresses:' "$work/out"; then
  grep -qF -e "- Shared directory: 	$work/share" "$work/out" || fail "banner does not share $work/share"
  grep -qF -e "- Log directory: 	$work/logs" "$work/out" || fail "banner has no log directory"
  grep -qxE '[[:space:]]*"/": R' "$work/out" || fail "banner does not show the guest's read-only mask"
  base=http://127.0.0.1:$port
  body=$(curl -s --max-time 10 "$base/tavu/shared/hello.txt")
  [ "$body" = "hello from the share" ] || fail "download gave '$body'"
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -F folder=/ -F "file=@$work/share/hello.txt;filename=new.txt" "$base/tavu/upload")
  [ "$code" = 403 ] || fail "guest upload answered $code, expected 403"
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X PROPFIND -H 'Depth: 1' "$base/webdav/")
  [ "$code" = 207 ] || fail "PROPFIND /webdav/ answered $code"
  for _ in $(seq 50); do
    grep -q "download '/hello.txt'" "$work/logs/ops.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "download '/hello.txt'" "$work/logs/ops.log" 2>/dev/null || fail "ops.log lacks the download"
  [ -f "$work/home/.tavu/token.key" ] || fail "no token key in \$HOME/.tavu"
  pass "packaged binary serves the packaged configuration"
else
  fail "the packaged binary did not start: $(cat "$work/err")"
fi
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=

if [ "$failures" -ne 0 ]; then
  echo "package checks: $failures failed ($deb)" >&2
  exit 1
fi
echo "package checks passed: $deb ($(du -k "$deb" | cut -f1) KiB)"
