#!/bin/sh
# Renders the sample pages and screenshots each in headless Chromium.
#   screenshot.sh <render_samples> <out dir>
# Exit 77 (skipped) when Chromium is not installed.
set -eu
samples=$1
out=$2
chromium=${CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || { echo "chromium not found at $chromium: skipped"; exit 77; }

mkdir -p "$out"
"$samples" "$out"

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
sandbox=""
[ "$(id -u)" = 0 ] && sandbox="--no-sandbox"

for page in menu-light menu-dark viewer error; do
  rm -f "$out/$page.png"
  # shellcheck disable=SC2086
  "$chromium" --headless --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" $sandbox --window-size=1280,900 \
    --screenshot="$out/$page.png" "file://$out/$page.html" >/dev/null 2>&1 || true
  if [ ! -s "$out/$page.png" ]; then
    echo "no screenshot of $page"
    exit 1
  fi
  echo "$out/$page.png"
done
