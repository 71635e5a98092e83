#!/usr/bin/env bash
# What the request checks cost and what hostile sites can make the reader hold.
#
#   bench/security/run.sh BUILD [OTHER_BUILD ...]
#
# 1. Requests per second of one buffered page image (16 KiB) with wrk, 64
#    connections, for each build's reader in turn, ROUNDS times alternating,
#    in one run: give a build of the commit before the checks as OTHER_BUILD
#    to see their cost as a ratio.
# 2. For the first BUILD: resident memory after opening a chapter whose five
#    images are gzip bombs (64 MiB of zeros each, 64 KiB on the wire, sent
#    with Content-Encoding: gzip), and after 200,000 logins.
# The fake site of the first BUILD (or FAKE_SITE) serves the chapters. Run from the top of
# the repository; needs wrk, curl and python3.
set -euo pipefail
source bench/common/procs.sh
procs_begin INT

builds=("$@")
[ ${#builds[@]} -ge 1 ] || { echo "usage: $0 BUILD [OTHER_BUILD ...]" >&2; exit 2; }
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-10s}"
main="${builds[0]}"

site_port="$(free_port)"
"${FAKE_SITE:-$main/tests/support/fake_site}" --port "$site_port" >"$tmp/site.out" 2>&1 &
pids+=("$!")
wait_port "$site_port"
site="http://127.0.0.1:$site_port"
chapter=/title/110100-moonlit-harbor/2000001-ch_1

# A reader of BUILD with the chapter open; sets port, inkloom and cookie.
reader() {
  start_inkloom "$1" INKLOOM_SITE="$2"
  cookie="$(curl -s -o /dev/null -D - "http://127.0.0.1:$port/login" |
    sed -n 's/^Set-Cookie: session=\([^;]*\);.*/\1/p')"
  curl -s -o /dev/null -H "Cookie: session=$cookie" \
    --data "subUrl=${chapter#/title/}" "http://127.0.0.1:$port/new/"
}

echo "== buffered image, wrk -c64 -t4 -d$DURATION, $ROUNDS rounds"
declare -A rps=()
for round in $(seq 1 "$ROUNDS"); do
  for b in "${builds[@]}"; do
    reader "$b" "$site"
    r="$(wrk -c64 -t4 -d"$DURATION" -H "Cookie: session=$cookie" \
      "http://127.0.0.1:$port/img/2000001_0.bmp/" | awk '/Requests\/sec/ {print $2}')"
    rps[$b]+="$r "
    echo "round $round  $b  $r req/s"
    kill -INT "$inkloom"
    wait "$inkloom" 2>/dev/null || true
  done
done
for b in "${builds[@]}"; do
  [ "$ROUNDS" -gt 0 ] || break
  echo "median $b: $(tr ' ' '\n' <<<"${rps[$b]}" | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}') req/s"
done

echo "== resident memory of $main"
# A site whose chapter page names five gzip-bomb images.
bomb_port="$(free_port)"
python3 - "$bomb_port" >"$tmp/bomb.out" 2>&1 <<'PY' &
import gzip, http.server, sys
bomb = gzip.compress(bytes(64 << 20), 9)
items = ",".join(f"[0,\\&quot;http://127.0.0.1:{sys.argv[1]}/b/{i}.webp\\&quot;]" for i in range(5))
page = ('<html><body><astro-island props="{&quot;imageFiles&quot;:[1,&quot;[' + items +
        ']&quot;],&quot;x&quot;:[0,1]}"></astro-island></body></html>').encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body, extra = (bomb, [("Content-Encoding", "gzip")]) if self.path.startswith("/b/") else (page, [])
        self.send_response(200)
        for k, v in extra + [("Content-Length", str(len(body)))]:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
pids+=("$!")
wait_port "$bomb_port"
reader "$main" "http://127.0.0.1:$bomb_port"
size="$(curl -s -o /dev/null -w '%{size_download}' -H "Cookie: session=$cookie" \
  "http://127.0.0.1:$port/img/0.webp/")"
echo "after the gzip-bomb chapter: $(rss_kb "$inkloom") KiB (image 0 held as $size bytes)"
python3 - "$port" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
for _ in range(200000):
    c.request("GET", "/login")
    c.getresponse().read()
PY
echo "after 200,000 logins: $(rss_kb "$inkloom") KiB"
