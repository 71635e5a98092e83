#!/usr/bin/env bash
# Load: 60 s of mixed traffic (menu, viewer, page images) from 32 sessions on
# 32 keep-alive connections against the reader reading from the fake site.
# Prints requests per second, errors (non-200 answers and socket errors) and
# the reader's resident memory before, in the middle and at the end, so a
# growing figure shows a leak.
#
#   bench/robustness/run.sh [build-dir]     (default: build-robust)
#   DURATION=60 SESSIONS=32 bench/robustness/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-robust}"
duration="${DURATION:-60}"
sessions="${SESSIONS:-32}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target inkloom fake_site >/dev/null

source bench/common/procs.sh
procs_begin TERM

"$build/tests/support/fake_site" --port-file "$tmp/site.port" >"$tmp/site.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 500); do [[ -s $tmp/site.port ]] && break; sleep 0.01; done
site="http://127.0.0.1:$(cat "$tmp/site.port")"

start_inkloom "$build" INKLOOM_SITE="$site"
base="http://127.0.0.1:$port"

# Each session opens one chapter; sessions share chapters, as tabs would.
chapters=(110100-moonlit-harbor/2000001-ch_1 110100-moonlit-harbor/2000002-ch_2
  110100-moonlit-harbor/2000010-ch_10 110200-the-100th-knight-s-oath/2100014-vol_1_ch_14
  110200-the-100th-knight-s-oath/2100015-vol_2_ch_15 110400-long-strip-lab/2400060-ch_1)
{
  echo "sessions = {"
  for i in $(seq 0 $((sessions - 1))); do
    cookie=$(curl -s -o /dev/null -D - "$base/login" | tr -d '\r' |
      sed -n 's/^Set-Cookie: session=\([^;]*\).*/\1/p')
    ch=${chapters[$((i % ${#chapters[@]}))]}
    code=$(curl -s -o /dev/null -w '%{http_code}' -b "session=$cookie" \
      --data-urlencode "subUrl=$ch" "$base/new/")
    [[ $code == 307 ]] || { echo "opening $ch gave $code" >&2; exit 1; }
    # Only the page images' src attributes: the viewer's script also names "/img/".
    # The viewer writes them with their closing slash already; one without it
    # is answered with a redirect, which is not the image the load asks for.
    imgs=$(curl -s -b "session=$cookie" "$base/current/" | grep -o 'src="/img/[^"]*"' |
      sed 's|^src="||; s|"$||; s|/*$|/|' | sort -u | sed 's|.*|"&",|' | tr -d '\n')
    echo "  {cookie = \"$cookie\", images = {$imgs}},"
  done
  echo "}"
} >"$tmp/sessions.lua"

rss_before=$(rss_kb "$inkloom")
LOAD_SESSIONS="$tmp/sessions.lua" wrk -t"$sessions" -c"$sessions" -d"${duration}s" --latency \
  -s bench/robustness/load.lua "$base" >"$tmp/wrk.out" 2>&1 &
wrk_pid=$!
pids+=("$wrk_pid")
sleep $((duration / 2))
rss_mid=$(rss_kb "$inkloom")
wait "$wrk_pid"
rss_end=$(rss_kb "$inkloom")

cat "$tmp/wrk.out"
non2xx=$(awk '/Answers other than 200/ {print $5}' "$tmp/wrk.out")
sockerr=$(awk '/Socket errors/ {s=0; for(i=4;i<=NF;i+=2) s+=$i; print s}' "$tmp/wrk.out" | tr -d ',')
alive=yes
kill -0 "$inkloom" 2>/dev/null || alive=no
printf '\n%-28s %s\n' "requests/s" "$(awk '/^Requests\/sec/ {print $2}' "$tmp/wrk.out")"
printf '%-28s %s\n' "answers other than 200" "${non2xx:-0}" "socket errors" "${sockerr:-0}" \
  "reader alive at the end" "$alive"
printf '%-28s %s\n' "RSS before (KiB)" "$rss_before" "RSS at half time (KiB)" "$rss_mid" \
  "RSS at the end (KiB)" "$rss_end"
printf '%-28s %s\n' "RSS end / half time" "$(awk -v a="$rss_end" -v b="$rss_mid" 'BEGIN {printf "%.3f", a/b}')"
[[ ${non2xx:-0} == 0 && ${sockerr:-0} == 0 && $alive == yes ]]
