#!/usr/bin/env bash
# Side-by-side WebDAV benchmark on loopback: tavu, nginx's dav module (nginx-extras), Apache's
# mod_dav and lighttpd's mod_webdav serve the same folder, each on a free port.
#   1. PROPFIND Depth 1 on a collection of 10,000 files, median time of 5 requests: allprop,
#      and the properties file managers ask for (type, length, modification time, etag)
#   2. PUT of a 1 GiB file: throughput
# Three rounds, the servers interleaved within each round. tavu's peak memory is reported
# before the listings, after them, and after one listing of 100,000 files, to show that it
# does not grow with the size of an answer.
# Usage: bench/webdav.sh [path/to/tavu]
#   (needs: nginx-extras apache2 lighttpd lighttpd-mod-webdav curl python3)
set -euo pipefail
tavu=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tavu}
for tool in nginx apache2 lighttpd curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 1; }
done
[ -f /usr/lib/lighttpd/mod_webdav.so ] || { echo "missing: lighttpd-mod-webdav"; exit 1; }
[ -x "$tavu" ] || { echo "missing: $tavu (build first)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

share=$work/share
mkdir -p "$share/many" "$work/home" "$work/nginx" "$work/apache" "$work/lighttpd"
# The other servers' workers may run as another user: they read and write here too.
chmod 777 "$work" "$share" "$share/many"
python3 - "$share/many" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(10000):
    with open(os.path.join(d, "file-%05d.txt" % i), "w") as f:
        f.write("x" * (i % 97))
PY
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/big.bin"

# --- nginx ---
nport=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
worker_processes auto;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    client_max_body_size 0;
    location /webdav/ {
      alias $share/;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      create_full_put_path on;
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

# --- Apache ---
aport=$(free_port)
m=/usr/lib/apache2/modules
cat > "$work/apache/httpd.conf" <<CONF
ServerRoot $work/apache
ServerName 127.0.0.1
Listen 127.0.0.1:$aport
PidFile $work/apache/httpd.pid
ErrorLog $work/apache/error.log
LoadModule mpm_event_module $m/mod_mpm_event.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule alias_module $m/mod_alias.so
LoadModule dav_module $m/mod_dav.so
LoadModule dav_fs_module $m/mod_dav_fs.so
User nobody
Group nogroup
DavLockDB $work/apache/davlock
LimitRequestBody 0
Alias /webdav $share
<Directory $share>
  Dav On
  Require all granted
</Directory>
CONF
chmod 777 "$work/apache"
apache2 -f "$work/apache/httpd.conf" -DFOREGROUND &
pids+=($!)

# --- lighttpd ---
lport=$(free_port)
cat > "$work/lighttpd/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_webdav")
server.document-root = "$work/lighttpd"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$work/lighttpd/error.log"
server.max-request-size = 0
server.upload-dirs = ("$work/lighttpd")
alias.url = ("/webdav/" => "$share/")
\$HTTP["url"] =~ "^/webdav/" {
  webdav.activate = "enable"
  webdav.is-readonly = "disable"
}
CONF
lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
pids+=($!)

# --- tavu ---
tport=$(free_port)
HOME="$work/home" "$tavu" --path="$share" --port="$tport" > "$work/tavu.out" 2>&1 &
tpid=$!
pids+=($tpid)

names=(tavu nginx apache lighttpd)
declare -A port=([tavu]=$tport [nginx]=$nport [apache]=$aport [lighttpd]=$lport)
allprop='<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
someprop='<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:getetag/></D:prop></D:propfind>'

for n in "${names[@]}"; do
  ok=
  for _ in $(seq 1 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' \
      "http://127.0.0.1:${port[$n]}/webdav/many/" || true)
    if [ "$code" = 207 ]; then ok=1; break; fi
    sleep 0.1
  done
  [ -n "$ok" ] || { echo "$n on port ${port[$n]} does not answer PROPFIND"; exit 1; }
done

propfind_ms() {  # median of 5, milliseconds; also checks that all 10,001 responses came
  local p=$1 body=$2 times=() t count
  count=$(curl -s -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' --data "$body" \
    "http://127.0.0.1:$p/webdav/many/" | grep -o '<[A-Za-z0-9]*:response[ >]' | wc -l)
  [ "$count" -eq 10001 ] || { echo "port $p: $count responses" >&2; }
  for _ in 1 2 3 4 5; do
    t=$(curl -s -o /dev/null -w '%{time_total}' -X PROPFIND -H 'Depth: 1' \
      -H 'Content-Type: application/xml' --data "$body" "http://127.0.0.1:$p/webdav/many/")
    times+=("$t")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p | awk '{printf "%.1f", $1 * 1000}'
}

put_mbs() {  # MB/s of one 1 GiB upload
  local n=$1 s
  s=$(curl -s -o /dev/null -w '%{speed_upload}' -T "$work/big.bin" \
    "http://127.0.0.1:${port[$n]}/webdav/up-$n.bin")
  rm -f "$share/up-$n.bin"
  awk -v s="$s" 'BEGIN {printf "%.0f", s / 1e6}'
}

hwm() { awk '/VmHWM/ {print $2}' "/proc/$tpid/status"; }

cat "$work/big.bin" > /dev/null  # warm the page cache
declare -A pf ps pu
hwm_before=$(hwm)
for round in 1 2 3; do
  for n in "${names[@]}"; do pf[$n]+="$(propfind_ms "${port[$n]}" "$allprop") "; done
  for n in "${names[@]}"; do ps[$n]+="$(propfind_ms "${port[$n]}" "$someprop") "; done
  hwm_after_listing=$(hwm)
  for n in "${names[@]}"; do pu[$n]+="$(put_mbs "$n") "; sync; done
  echo "round $round done" >&2
done

# One answer ten times larger.
mkdir -p "$share/huge"
python3 - "$share/huge" <<'PY'
import os, sys
for i in range(100000):
    open(os.path.join(sys.argv[1], "f%06d" % i), "w").close()
PY
curl -s -o /dev/null -X PROPFIND -H 'Depth: 1' --data "$allprop" "http://127.0.0.1:$tport/webdav/huge/"
hwm_after_huge=$(hwm)

echo "PROPFIND Depth 1 allprop, 10,000 files (median of 5 per round, ms; 3 rounds):"
for n in "${names[@]}"; do printf '  %-9s %s\n' "$n" "${pf[$n]}"; done
echo "PROPFIND Depth 1 of four properties, 10,000 files (median of 5 per round, ms; 3 rounds):"
for n in "${names[@]}"; do printf '  %-9s %s\n' "$n" "${ps[$n]}"; done
echo "PUT 1 GiB (MB/s; 3 rounds):"
for n in "${names[@]}"; do printf '  %-9s %s\n' "$n" "${pu[$n]}"; done
echo "tavu peak resident memory: ${hwm_before} kB before the listings, ${hwm_after_listing} kB after them, ${hwm_after_huge} kB after one of 100,000 files"
