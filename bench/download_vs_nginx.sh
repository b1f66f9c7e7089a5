#!/usr/bin/env bash
# Side-by-side download benchmark on loopback: tavu and Debian's nginx serve the same folder.
#   1. throughput of one 1 GiB download (best of 3 runs each)
#   2. requests per second for a 4 KiB file at 64 keep-alive connections (wrk)
# Usage: bench/download_vs_nginx.sh [path/to/tavu]    (needs: nginx wrk curl)
set -euo pipefail
tavu=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tavu}
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install nginx wrk curl)"; exit 1; }
done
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

mkdir -p "$work/share" "$work/nginx/logs" "$work/home"
# nginx workers may run as another user: let them read the files.
chmod 755 "$work" "$work/share"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/share/big.bin"
head -c 4096 /dev/urandom > "$work/share/small.bin"
chmod 644 "$work/share/"*

nport=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    location /tavu/shared/ { alias $work/share/; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

tport=$(free_port)
HOME="$work/home" "$tavu" --path="$work/share" --port="$tport" > "$work/tavu.out" 2>&1 &
pids+=($!)

for port in "$nport" "$tport"; do
  ok=
  for _ in $(seq 1 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:$port/tavu/shared/small.bin"; then ok=1; break; fi
    sleep 0.1
  done
  [ -n "$ok" ] || { echo "server on port $port does not serve the file"; exit 1; }
done

best_speed() {  # bytes per second, best of 3
  local port=$1 best=0 s
  for _ in 1 2 3; do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$port/tavu/shared/big.bin")
    s=${s%.*}
    [ "$s" -gt "$best" ] && best=$s
  done
  echo "$best"
}

rps() {
  wrk -t2 -c64 -d10s "http://127.0.0.1:$1/tavu/shared/small.bin" | awk '/Requests\/sec/ {print $2}'
}

cat "$work/share/big.bin" > /dev/null  # warm the page cache
n_speed=$(best_speed "$nport")
t_speed=$(best_speed "$tport")
n_rps=$(rps "$nport")
t_rps=$(rps "$tport")

awk -v ns="$n_speed" -v ts="$t_speed" -v nr="$n_rps" -v tr="$t_rps" 'BEGIN {
  printf "1 GiB download: nginx %.0f MB/s, tavu %.0f MB/s, ratio %.2f (goal >= 0.9)\n", ns/1e6, ts/1e6, ts/ns
  printf "4 KiB file, 64 connections: nginx %.0f req/s, tavu %.0f req/s, ratio %.2f (goal >= 0.7)\n", nr, tr, tr/nr
}'
