#!/usr/bin/env bash
# Image serving against nginx: wrk on loopback, 64 keep-alive connections,
# GET of a 200 KB page image already in the reader's buffer, side by side with
# nginx (Debian nginx-light, its own config in a temp dir, not a daemon)
# serving the same bytes from a file. Runs alternate reader / nginx REPS
# times. Eight wrk threads: with four, wrk itself was the limit on a 15-CPU
# machine and both servers showed the same figure. Prints one JSON object per
# figure and line on standard output.
#
#   bench/suite/nginx.sh <build-dir>        (binaries inkloom and fake_site built)
#   DURATION=30s REPS=3 THREADS=8 bench/suite/nginx.sh build-bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-bench}"
duration="${DURATION:-30s}"
reps="${REPS:-3}"
threads="${THREADS:-8}"
nginx_bin="${NGINX:-/usr/sbin/nginx}"

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n ${KEEP_TMP:-} ]] && echo "kept $tmp" >&2 || rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 1000); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "port $1 never opened" >&2
  return 1
}

# The fake site without latency (only the first load touches it).
"$build/tests/support/fake_site" --port-file "$tmp/site.port" --image-bytes 204800 \
  >"$tmp/site.out" 2>&1 &
pids+=("$!")
for _ in $(seq 1 1000); do [[ -s $tmp/site.port ]] && break; sleep 0.01; done
site_port="$(cat "$tmp/site.port")"

port="$(free_port)"
mkdir -p "$tmp/cache" "$tmp/nobin"
XDG_CACHE_HOME="$tmp/cache" PATH="$tmp/nobin" INKLOOM_PORT="$port" \
  INKLOOM_SITE="http://127.0.0.1:$site_port" no_proxy=127.0.0.1 \
  "$build/src/app/inkloom" >"$tmp/inkloom.out" 2>&1 &
inkloom=$!
pids+=("$inkloom")
wait_port "$port"

# Open a chapter so that its images are in the buffer.
base="http://127.0.0.1:$port"
curl -s -c "$tmp/jar" -o /dev/null "$base/login"
curl -s -b "$tmp/jar" -o /dev/null -L --post301 --post302 --post303 \
  --data "subUrl=110100-moonlit-harbor/2000001-ch_1" "$base/new/"
img="/img/2000001_0.bmp/"
for _ in $(seq 1 1000); do
  code=$(curl -s -o "$tmp/image" -w '%{http_code}' "$base$img")
  [[ $code == 200 ]] && break
  sleep 0.02
done
[[ $code == 200 ]] || { echo "the image never reached the buffer" >&2; exit 1; }
bytes=$(stat -c %s "$tmp/image")

# nginx serving the same bytes, same connection settings.
nport="$(free_port)"
mkdir -p "$tmp/www"
cp "$tmp/image" "$tmp/www/image.webp"
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    location = /image.webp { default_type image/webp; }
  }
}
CONF
# Run as root, nginx's workers are "nobody": let them into the temp dir.
chmod a+rx "$tmp" "$tmp/www"
"$nginx_bin" -c "$tmp/nginx.conf" -p "$tmp" &
pids+=("$!")
wait_port "$nport"
curl -s -o "$tmp/nginx.check" "http://127.0.0.1:$nport/image.webp"
cmp -s "$tmp/image" "$tmp/nginx.check" || { echo "nginx does not serve the image" >&2; exit 1; }

rps() { awk '/^Requests\/sec/ {print $2}' "$1"; }
# The 99th percentile of wrk --latency, in ms.
p99() {
  awk '$1 == "99%" { v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v);
       f = (u == "us") ? 0.001 : (u == "s") ? 1000 : 1; printf "%.4f\n", v * f }' "$1"
}
errors() {
  awk '/Socket errors/ {s=0; for(i=4;i<=NF;i+=2) {gsub(",","",$i); s+=$i}; print s}
       /Non-2xx/ {print $NF}' "$1" | awk '{s+=$1} END {print s+0}'
}

ratios=() ours_rps=() theirs_rps=() ours_p99=() theirs_p99=() errs=0
for r in $(seq 1 "$reps"); do
  wrk -t"$threads" -c64 -d"$duration" --latency "$base$img" >"$tmp/ours.$r"
  wrk -t"$threads" -c64 -d"$duration" --latency "http://127.0.0.1:$nport/image.webp" >"$tmp/nginx.$r"
  a=$(rps "$tmp/ours.$r") b=$(rps "$tmp/nginx.$r")
  ours_rps+=("$a") theirs_rps+=("$b")
  ours_p99+=("$(p99 "$tmp/ours.$r")") theirs_p99+=("$(p99 "$tmp/nginx.$r")")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f", a / b}')")
  errs=$((errs + $(errors "$tmp/ours.$r") + $(errors "$tmp/nginx.$r")))
done

# id, figure, unit, goal ("" for none), pass test (awk on m), values...
emit() {
  local id="$1" figure="$2" unit="$3" goal="$4" test="$5"
  shift 5
  printf '%s\n' "$@" | sort -g | awk -v id="$id" -v fig="$figure" -v unit="$unit" \
    -v goal="$goal" -v test="$test" '
    { v[NR] = $1 }
    END {
      n = NR; med = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      pass = "null"
      if (goal != "") pass = (test == "ge" ? med >= g(goal) : med < g(goal)) ? "true" : "false"
      printf "{\"id\":\"%s\",\"figure\":\"%s\",\"median\":%.4f,\"min\":%.4f,\"max\":%.4f,\"runs\":%d,\"unit\":\"%s\",\"goal\":\"%s\",\"pass\":%s}\n",
        id, fig, med, v[1], v[n], n, unit, goal, pass
    }
    function g(s) { sub(/^[^0-9]*/, "", s); return s + 0 }'
}
emit image_vs_nginx "image $((bytes / 1024)) KB from the buffer: req/s / nginx's (wrk -t$threads -c64 $duration)" \
  x ">= 1.0" ge "${ratios[@]}"
emit image_rps "  reader req/s" "req/s" "" "" "${ours_rps[@]}"
emit image_nginx_rps "  nginx req/s" "req/s" "" "" "${theirs_rps[@]}"
emit image_p99 "  reader p99 latency, ms" ms "" "" "${ours_p99[@]}"
emit image_nginx_p99 "  nginx p99 latency, ms" ms "" "" "${theirs_p99[@]}"
emit image_errors "  socket errors and non-2xx answers, both" "" "" "" "$errs"
