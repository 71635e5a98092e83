#!/usr/bin/env bash
# Opening a chapter of 60 images when one of them sits on an image server that
# fails while its n server works, against the same chapter with every server
# working: the program and the fake site (as HTTP proxy for the made-up image
# servers) as separate processes, the cases alternated in one run, the
# time of the Open form's request (it answers once every image has ended).
#
#   bench/extras/open_fallback.sh                 (binaries in build-extras)
#   BUILD=build-bench ROUNDS=15 LATENCY_MS=50 IMAGE_BYTES=200000 bench/extras/open_fallback.sh
#
# Cases: the failing server met before (the program asks the server that
# stood in for it first), and met for the first time, unreachable (the n server
# is asked at once) or answering 503 (its own two retries, 200 + 400 ms, first).
# Prints medians and their ratios to the healthy case (goal: at most 1.2x).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD:-build-extras}"
rounds="${ROUNDS:-11}"
latency="${LATENCY_MS:-50}"
bytes="${IMAGE_BYTES:-100000}"
chapter=2400060 # Long Strip Lab ch_1, 60 images
page=30         # the image on the made-up server
sub="110400-long-strip-lab/2400060-ch_1"

work="$(mktemp -d)"
site_pid=""
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill -INT "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [[ -n "$site_pid" ]] && kill -TERM "$site_pid" 2>/dev/null && wait "$site_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tests/support/fake_site" --port 0 --port-file "$work/site-port" --latency-ms "$latency" \
  --image-bytes "$bytes" >"$work/site.log" 2>&1 &
site_pid=$!
for _ in $(seq 100); do [[ -s "$work/site-port" ]] && break; sleep 0.05; done
site="http://127.0.0.1:$(cat "$work/site-port")"
ctl() { curl -sf "$site/$1" >/dev/null; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/cache" "$work/bin"
printf '#!/bin/sh\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
PATH="$work/bin:$PATH" XDG_CACHE_HOME="$work/cache" INKLOOM_PORT="$port" INKLOOM_SITE="$site" \
  http_proxy="$site" no_proxy="127.0.0.1,localhost" \
  "$build/src/app/inkloom" >"$work/app.log" 2>&1 &
app_pid=$!
app="http://localhost:$port"
for _ in $(seq 100); do curl -sf -o /dev/null "$app/login" && break; sleep 0.05; done
curl -sf -c "$work/cookies" -o /dev/null "$app/login"

# The image on the made-up server `origin`; its server failing per `fault`.
place() { # origin fault-query
  local o
  o=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1")
  ctl "__image_host?chapter=$chapter&page=$page&origin=$o"
  ctl "__fault?path=$o&$2"
}

# One open; prints its seconds once the prefetches it started have ended, so
# that they do not overlap the next open.
open_once() {
  local before after t
  before=$(grep -c '^Loaded next$\|^no next chapter link found$' "$work/app.log" || true)
  t=$(curl -s -b "$work/cookies" -o /dev/null -w '%{time_total}' -X POST --data "subUrl=$sub" "$app/new/")
  for _ in $(seq 600); do
    after=$(grep -c '^Loaded next$\|^no next chapter link found$' "$work/app.log" || true)
    ((after > before)) && grep -q '^no previous chapter link found$' "$work/app.log" && break
    sleep 0.05
  done
  echo "$t"
}

declare -a healthy drop status warm
open_once >/dev/null # warm the connections
# Warm: k07 of one root domain keeps failing; the program has met it before.
place "http://k07.mbxxx.org" "drop=1"
open_once >/dev/null
for ((r = 0; r < rounds; r++)); do
  place "http://k07.ok$r.org" "times=0"
  healthy+=("$(open_once)")
  # Cold: a root domain the program has not met, so nothing is learned yet.
  place "http://k07.down$r.org" "drop=1"
  drop+=("$(open_once)")
  place "http://k07.busy$r.org" "status=503"
  status+=("$(open_once)")
  place "http://k07.mbxxx.org" "drop=1"
  warm+=("$(open_once)")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
h=$(median "${healthy[@]}")
d=$(median "${drop[@]}")
s=$(median "${status[@]}")
w=$(median "${warm[@]}")
grep -q "n07.down0.org" <(curl -sf "$site/__log") || echo "warning: n07 was never asked" >&2
ratio() { echo "$1 / $h" | bc -l; }
printf 'open of a 60-image chapter, %s rounds, site latency %s ms, %s-byte images (median seconds)\n' \
  "$rounds" "$latency" "$bytes"
printf '  all servers working:                          %.3f\n' "$h"
printf '  k07 failing, met before (n07 asked first):    %.3f  ratio %.2fx (goal <= 1.2x)\n' "$w" "$(ratio "$w")"
printf '  k07 unreachable, first time (then n07):       %.3f  ratio %.2fx\n' "$d" "$(ratio "$d")"
printf '  k07 answers 503, first time (2 retries, n07): %.3f  ratio %.2fx\n' "$s" "$(ratio "$s")"
