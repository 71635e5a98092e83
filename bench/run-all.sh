#!/usr/bin/env bash
# Every benchmark figure of the reader in one run: builds Release in its own
# build directory, runs each benchmark in turn (never two at once, so they do
# not disturb each other), prints one table of figures with their goals and
# writes them all as JSON to bench/results/<date>.json. Its last line says
# "N of M goals met", after the list of the goals missed (a benchmark that
# gave no output counts as one). Takes about 15 minutes.
#
#   bench/run-all.sh                       (build dir build-bench)
#   BUILD=build-x ROUNDS=5 WRK_DURATION=30s WRK_REPS=3 BROWSER_RUNS=3 bench/run-all.sh
set -uo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build-bench}"
rounds="${ROUNDS:-5}"
stamp="$(date +%Y-%m-%dT%H%M%S)"
out="$build/bench-run/$stamp"
json="bench/results/$stamp.json"
mkdir -p "$out" bench/results

# wrk, nginx and curl besides the test tools; nginx's system service stays off.
scripts/install-deps.sh bench >&2 || exit 1

step() { printf '%s  %s\n' "$(date +%T)" "$*" >&2; }

# What was measured: the commit, whether src/ or tests/ had changes not yet
# committed, the machine and how busy it was.
cat >"$out/meta.json" <<META
{"date": "$stamp", "commit": "$(git rev-parse --short HEAD)",
 "uncommitted_in_src_tests": $(git status --porcelain -- src tests | wc -l),
 "cpus": $(nproc), "loadavg_at_start": "$(cut -d' ' -f1-3 /proc/loadavg)"}
META

step "building Release in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$out/configure.log" 2>&1 &&
  cmake --build "$build" --target inkloom fake_site bench_suite bench_reading bench_library bench_browse \
    bench_provider_download bench_database bench_view bench_mangadex bench_caps bench_mangadex_json \
    >"$out/build.log" 2>&1 ||
  { echo "build failed, see $out/build.log" >&2; tail -20 "$out/build.log" >&2; exit 1; }

# name, output file, command...: runs one benchmark with a time limit so that
# a hung one ends the step instead of the run.
run() {
  local name="$1" file="$2" limit="$3"
  shift 3
  step "$name"
  timeout --kill-after=10 "$limit" "$@" >"$out/$file" 2>"$out/${file%.*}.err" ||
    echo "  $name ended with status $? (see $out/${file%.*}.err)" >&2
}

run "suite: chapter open, image latency under load, memory" suite.jsonl 900 \
  "$build/bench/suite/bench_suite" --rounds "$rounds"
run "suite: Next in the browser vs the site's plain page" browser.jsonl 900 \
  env INKLOOM_BUILD_DIR="$build" node bench/suite/browser.mjs --runs "${BROWSER_RUNS:-3}"
run "suite: Open to the first image in the browser vs the site's plain page" first_image.jsonl 900 \
  env INKLOOM_BUILD_DIR="$build" node bench/suite/first_image.mjs --runs "${BROWSER_RUNS:-3}"
run "suite: buffered image vs nginx (wrk)" nginx.jsonl 900 \
  env DURATION="${WRK_DURATION:-30s}" REPS="${WRK_REPS:-3}" bench/suite/nginx.sh "$build"
run "reading: open, next, parallel download" reading.txt 900 \
  "$build/bench/reading/bench_reading" "$rounds"
run "mangadex: chapter open vs curl, Next after the prefetch" mangadex.txt 900 \
  "$build/bench/mangadex/bench_mangadex" "$rounds"
run "mangadex: what hostile answers make the reader hold" mangadex_json.txt 600 \
  "$build/bench/mangadex/bench_mangadex_json"
run "caps: what a hostile image node makes the reader hold" caps.txt 900 \
  "$build/bench/caps/bench_caps"
run "library: menu with 1,000 titles, 100 fresh thumbnails" library.txt 900 \
  "$build/bench/library/bench_library"
run "browse: a 1,500-chapter title page, search with 20 cold covers" browse.txt 600 \
  "$build/bench/browse/bench_browse" --rounds "$rounds"
run "provider: chapter download" provider.txt 600 "$build/bench/provider/bench_provider_download"
run "database: store operations" database.json 600 "$build/bench/database/bench_database" \
  --benchmark_repetitions=3 --benchmark_format=json
run "view: rendering" view.json 600 "$build/bench/view/bench_view" \
  --benchmark_repetitions=3 --benchmark_format=json
# The scripts of the older figures configure their own trees (other options).
run "spine: idle RSS, favicon vs nginx" spine.txt 900 bench/spine/run.sh "$build/_spine"
run "robustness: 60 s of mixed load" robust.txt 900 bench/robustness/run.sh "$build/_robust"

step "table"
python3 bench/suite/collect.py "$out" "$json" | tee "$out/table.txt"
echo "raw outputs in $out" >&2
