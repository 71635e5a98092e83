#!/usr/bin/env bash
# Spine figures: the idle server's resident memory after start-up, and
# GET /favicon.ico requests per second over 64 keep-alive connections on
# loopback (wrk), side by side with nginx serving the same 1406 bytes from
# the same machine in the same run, so the ratio is what to compare.
#
#   bench/spine/run.sh [build-dir]     (default: build-bench-spine, Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-bench-spine}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DINKLOOM_BUILD_TESTS=OFF \
  -DINKLOOM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target inkloom >/dev/null

source bench/common/procs.sh
procs_begin INT
rps() { awk '/^Requests\/sec/ {print $2}'; }

# The reader, with an empty cache directory and no browser to open.
start_inkloom "$build"
# Past the browser launch (300 ms) so start-up has settled.
sleep 0.5
idle_rss=$(rss_kb "$inkloom")

# nginx serving the same icon bytes, same connection settings.
nport="$(free_port)"
mkdir -p "$tmp/www"
curl -s -o "$tmp/www/favicon.ico" "http://127.0.0.1:$port/favicon.ico"
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    location = /favicon.ico { default_type image/webp; }
  }
}
CONF
# Run as root, nginx's workers are "nobody": let them into the temp dir.
chmod a+rx "$tmp" "$tmp/www"
nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=("$!")
wait_port "$nport" 500

ours=$(wrk -t"$threads" -c64 -d"$duration" "http://127.0.0.1:$port/favicon.ico" | tee "$tmp/wrk-ours.txt" | rps)
loaded_rss=$(rss_kb "$inkloom")
theirs=$(wrk -t"$threads" -c64 -d"$duration" "http://127.0.0.1:$nport/favicon.ico" | tee "$tmp/wrk-nginx.txt" | rps)

echo "cpus:                         $(nproc)"
echo "idle RSS after start-up:      $((idle_rss / 1024)).$(((idle_rss % 1024) * 10 / 1024)) MiB ($idle_rss kB; goal < 15 MiB)"
echo "RSS after the load:           $((loaded_rss / 1024)) MiB ($loaded_rss kB)"
echo "GET /favicon.ico, inkloom:    $ours req/s (wrk -t$threads -c64 -d$duration, keep-alive)"
echo "GET /favicon.ico, nginx:      $theirs req/s (same settings)"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "inkloom / nginx:              %.2f\n", a / b }'
grep -E "Latency|Socket errors|Non-2xx" "$tmp/wrk-ours.txt" | sed 's/^/inkloom wrk: /' || true
