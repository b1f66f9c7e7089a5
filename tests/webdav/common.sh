# Shared by the WebDAV client runs: a private work folder, a free loopback port, the server
# started over a folder and stopped by its pid.
set -euo pipefail

TAVU_BIN=${1:?usage: $0 TAVU_BINARY}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavu-dav-XXXXXX")
SERVER_PID=

cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  # A report explains a failing client; shown even when the run failed for another reason.
  if server_report; then
    cat "$WORK/server.log" >&2
    echo "FAIL: the server wrote a sanitizer report" >&2
    rm -rf "$WORK"
    exit 1
  fi
  rm -rf "$WORK"
}

# True when the server's log holds a sanitizer report.
server_report() {
  [ -f "$WORK/server.log" ] &&
    grep -Eq 'WARNING: ThreadSanitizer:|ERROR: (Thread|Address|Leak)Sanitizer:|FATAL: ThreadSanitizer|: runtime error: ' \
      "$WORK/server.log"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  command -v "$1" >/dev/null || fail "$1 is not installed (tools/test.sh installs it)"
}

# Free on every address, as the server listens on all of them (dual-stack).
free_port() {
  python3 -c '
import socket
try:
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", 0))
except OSError:
    s = socket.socket()
    s.bind(("0.0.0.0", 0))
print(s.getsockname()[1])'
}

# start_server SHARE [more arguments]: sets PORT, waits until WebDAV answers. A port taken by
# someone else between the look-up and the listen gets the server a fresh one.
start_server() {
  local share=$1
  shift
  stop_server
  mkdir -p "$WORK/home" "$WORK/tmp"
  local attempt i
  for attempt in 1 2 3 4 5; do
    PORT=$(free_port)
    HOME="$WORK/home" TMPDIR="$WORK/tmp" "$TAVU_BIN" --path="$share" --port="$PORT" "$@" >"$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    for i in $(seq 1 100); do
      if curl -s -o /dev/null -X OPTIONS "http://127.0.0.1:$PORT/webdav/"; then
        return 0
      fi
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.1
    done
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
    grep -q "^listen on $PORT fail" "$WORK/server.log" || break
  done
  cat "$WORK/server.log" >&2
  fail "the server did not start"
}

# Stops the server with SIGTERM; a server that had already ended by itself (a crash, a stop at
# a sanitizer report) or wrote a report fails the run.
stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    local status=0
    wait "$SERVER_PID" 2>/dev/null || status=$?
    SERVER_PID=
    if server_report; then
      cat "$WORK/server.log" >&2
      fail "the server wrote a sanitizer report"
    fi
    if [ "$status" -ne 143 ]; then
      cat "$WORK/server.log" >&2
      fail "the server ended by itself while serving (exit status $status)"
    fi
  fi
}

# Our own temporary and property side files must never be left in the share.
check_no_own_names() {
  local left
  left=$(find "$1" -name '.tavu-*' | head -5)
  [ -z "$left" ] || fail "left behind: $left"
}
