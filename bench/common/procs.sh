# shellcheck shell=bash
# Sourced by the benchmark scripts that run the reader as a program: a temp
# directory, the child processes and their stop on exit, free ports, and the
# reader started the way a user starts it. Scripts run from the top of the
# repository with `set -euo pipefail`.
#
#   source bench/common/procs.sh
#   procs_begin INT                       # sets tmp and pids; INT to each pid on exit
#   start_inkloom "$build" INKLOOM_SITE="$site"   # sets port and inkloom (its pid)

# A fresh temp directory in $tmp and an empty pid list; on exit each pid in
# pids gets SIGNAL, all are waited for and the directory goes.
procs_begin() {
  procs_signal="$1"
  tmp="$(mktemp -d)"
  pids=()
  trap procs_end EXIT
}
procs_end() {
  for p in "${pids[@]}"; do kill -"$procs_signal" "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

# A port nothing answers on (checked, not reserved: fine for a benchmark).
free_port() {
  while true; do
    local p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

# Until PORT accepts a connection, at most TRIES times 10 ms (default 3000).
wait_port() {
  for _ in $(seq 1 "${2:-3000}"); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "port $1 never opened" >&2
  return 1
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# The reader from BUILD on a free port, with an empty cache directory and no
# browser to open; VAR=VALUE words after BUILD go into its environment. Its
# output goes to $tmp/inkloom.out (shown when it never listens).
start_inkloom() {
  local build="$1"
  shift
  port="$(free_port)"
  mkdir -p "$tmp/cache" "$tmp/nobin"
  env XDG_CACHE_HOME="$tmp/cache" PATH="$tmp/nobin" INKLOOM_PORT="$port" "$@" \
    "$build/src/app/inkloom" >"$tmp/inkloom.out" 2>&1 &
  inkloom=$!
  pids+=("$inkloom")
  wait_port "$port" || { cat "$tmp/inkloom.out" >&2; return 1; }
}
