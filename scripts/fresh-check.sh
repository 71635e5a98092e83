#!/usr/bin/env bash
# Tries both set-up commands of the README the way a new user would: on a
# clean Debian 12 (bookworm, minbase) with nothing but git and ca-certificates
# added. Builds such a root with debootstrap from this machine's Debian
# mirror, trusts the same local certificate authorities as this machine
# (/usr/local/share/ca-certificates), clones this checkout's HEAD into it and
# runs, each in its own copy of the root:
#
#   run-root   scripts/run.sh as root: installs, builds, starts the reader;
#              it must print its address and serve the menu over loopback
#   run-user   the same as a normal user (useradd -m) with sudo
#   test-root  scripts/test.sh as root: the whole suite from zero
#
# and prints what passed, how long each stage took, and how many packages and
# how much disk run.sh and test.sh installed. Not part of CI: it downloads
# several hundred MB and takes about an hour. Run it as root whenever an
# install step changes:
#
#   scripts/fresh-check.sh                          (all three)
#   FRESH_STAGES="run-root" scripts/fresh-check.sh  (some of them)
#   FRESH_CPUS=0,1 scripts/fresh-check.sh           (the README commands on 2 cores)
#
# FRESH_DIR (default /var/tmp/inkloom-fresh) holds the roots; FRESH_KEEP=1
# leaves them there afterwards. The reader listens on a free port
# (INKLOOM_PORT) rather than 8000, which may be taken on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

stages=${FRESH_STAGES:-run-root run-user test-root}
dir=${FRESH_DIR:-/var/tmp/inkloom-fresh}
suite=bookworm

die() {
  echo "fresh-check: $*" >&2
  exit 2
}
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mounts)"
command -v debootstrap >/dev/null || die "needs debootstrap (apt-get install debootstrap)"
commit=$(git -C "$checkout" rev-parse --short HEAD) || die "$checkout is not a git checkout"
[ -z "$(git -C "$checkout" status --porcelain --untracked-files=no)" ] ||
  echo "fresh-check: note: uncommitted changes are not part of the check (it clones HEAD)" >&2

pin=()
if [ -n "${FRESH_CPUS:-}" ]; then pin=(taskset -c "$FRESH_CPUS"); fi

# The machine's Debian sources for bookworm, as "URI suite components" lines,
# from deb822 files (sources.list.d/*.sources) and one-line lists alike.
debian_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "")
          { n = split(uris, u, " "); m = split(suites, s, " ");
            for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j], comps }
        types = uris = suites = comps = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      { key = tolower($1); sub(/^[^:]*:[[:space:]]*/, "") }
      key == "types:" { types = $0 } key == "uris:" { uris = $0 }
      key == "suites:" { suites = $0 } key == "components:" { comps = $0 }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                       uri = $i; suite = $(i + 1); comps = "";
                       for (k = i + 2; k <= NF; k++) comps = comps " " $k;
                       print uri, suite, comps }' "$f"
  done
}
sources=$(debian_sources | awk -v s="$suite" '$2 == s || index($2, s "-") == 1' | sort -u)
mirror=$(awk -v s="$suite" '$2 == s { print $1; exit }' <<<"$sources")
[ -n "$mirror" ] || die "no Debian $suite mirror in /etc/apt/sources.list or sources.list.d"

mkdir -p "$dir"
results=()
mounted=()
report() { results+=("$(printf '%-12s %-6s %6ss  %s' "$1" "$2" "$3" "${4:-}")"); }

unmount_all() {
  local i r
  for r in "$dir"/run-root "$dir"/run-user "$dir"/test-root; do kill_root "$r"; done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[$i]}" 2>/dev/null || umount -R -l "${mounted[$i]}" 2>/dev/null || true
  done
  mounted=()
}
finish() {
  local rc=$?
  stop_reader
  unmount_all
  # Never remove a root while anything is still mounted in it (rm would reach
  # this machine's /dev through the bind mount); --one-file-system as well.
  if [ "${FRESH_KEEP:-0}" != 1 ]; then
    if grep -qF " $dir/" /proc/mounts; then
      echo "fresh-check: something is still mounted under $dir; the roots stay" >&2
    else
      rm -rf --one-file-system "$dir"/base "$dir"/run-root "$dir"/run-user "$dir"/test-root
    fi
  fi
  echo
  echo "== fresh-check: $commit, mirror $mirror, cpus ${FRESH_CPUS:-all ($(nproc))}"
  printf '%s\n' "${results[@]}"
  exit $rc
}

mount_root() {
  local r=$1
  mount -t proc proc "$r/proc" && mounted+=("$r/proc")
  mount --rbind /sys "$r/sys" && mount --make-rslave "$r/sys" && mounted+=("$r/sys")
  # /dev with /dev/pts and /dev/shm (Chromium needs shared memory).
  mount --rbind /dev "$r/dev" && mount --make-rslave "$r/dev" && mounted+=("$r/dev")
}

# Installed packages and their Installed-Size (KiB) in a root.
package_figures() {
  chroot "$1" dpkg-query -W -f='${db:Status-Abbrev} ${Installed-Size}\n' |
    awk '$1 == "ii" { n++; kb += $2 } END { printf "%d %d\n", n, kb }'
}
# "N packages, X MB installed, Y MB downloaded" between two figures.
package_delta() {
  local r=$1 before=$2 after
  after=$(package_figures "$r")
  local dl
  dl=$(du -sm "$r/var/cache/apt/archives" | cut -f1)
  awk -v b="$before" -v a="$after" -v dl="$dl" 'BEGIN {
    split(b, x, " "); split(a, y, " ");
    printf "%d packages, %d MB installed, %d MB downloaded", y[1] - x[1], (y[2] - x[2]) / 1024, dl }'
}

now() { date +%s; }

# A copy of the base root with the checkout cloned for `user` (root or a new one).
make_root() {
  local name=$1 user=$2 r=$dir/$1
  rm -rf "$r"
  cp -a "$base" "$r"
  mount_root "$r"
  if [ "$user" != root ]; then
    chroot "$r" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    chroot "$r" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      sudo >/dev/null
    rm -f "$r"/var/cache/apt/archives/*.deb
    chroot "$r" useradd -m -s /bin/bash -G sudo "$user"
    echo "$user ALL=(ALL) NOPASSWD: ALL" >"$r/etc/sudoers.d/$user"
    chmod 440 "$r/etc/sudoers.d/$user"
  fi
  local home=/root
  [ "$user" = root ] || home=/home/$user
  git clone -q "$checkout" "$r$home/inkloom"
  chroot "$r" chown -R "$user:" "$home/inkloom"
  # Apt leaves the lists of this update out of the figures' downloads.
  rm -rf "$r"/var/lib/apt/lists/* && mkdir -p "$r/var/lib/apt/lists/partial"
}

reader_pid=""
reader_root=""
# Processes whose root directory is `r` and whose name is `name` (any name
# when empty): what runs inside that root, found by pid.
pids_in_root() {
  local r=$1 name=${2:-} p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$r" ] || continue
    [ -z "$name" ] || [ "$(cat "$p/comm" 2>/dev/null)" = "$name" ] || continue
    echo "${p#/proc/}"
  done
}
# Ctrl-C for the reader: SIGINT to the inkloom process in the root (runuser
# runs the command in a session of its own); whatever is left then goes.
stop_reader() {
  if [ -n "$reader_pid" ]; then
    local pid i
    for pid in $(pids_in_root "$reader_root" inkloom); do
      kill -INT "$pid" 2>/dev/null || true
      # Not our child: its parent reaps it, so it is gone once it has ended.
      for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    done
    kill_root "$reader_root"
    wait "$reader_pid" 2>/dev/null || true
    reader_pid=""
  fi
}
# Ends every process left running inside root `r`.
kill_root() {
  local pids
  pids=$(pids_in_root "$1")
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 1
  fi
}

# From here on an interrupted or failed check still stops what it started,
# unmounts and prints what it found.
trap finish EXIT
trap 'exit 130' INT TERM

free_port() {
  local p
  for p in $(shuf -i 20000-39999 -n 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || {
      echo "$p"
      return
    }
  done
  echo 18000
}

# run.sh in its own session so that the whole group can be interrupted; it
# must print the address, serve the menu and stop on Ctrl-C.
check_run() {
  local name=$1 user=$2 r=$dir/$1 t
  echo "== $name: scripts/run.sh as $user"
  make_root "$name" "$user"
  t=$(now)
  local before port log=$dir/$name.log
  before=$(package_figures "$r")
  port=$(free_port)
  setsid "${pin[@]}" chroot "$r" runuser -l "$user" \
    -c "cd ~/inkloom && INKLOOM_PORT=$port scripts/run.sh" >"$log" 2>&1 </dev/null &
  reader_pid=$! reader_root=$r
  local want="Inkloom is at http://localhost:$port" deadline=$(($(now) + 3600)) ok=0
  while [ "$(now)" -lt $deadline ] && kill -0 "$reader_pid" 2>/dev/null; do
    if grep -qF "$want" "$log"; then ok=1 && break; fi
    sleep 1
  done
  local took=$(($(now) - t)) detail
  if [ $ok = 1 ]; then
    # The menu: the first visit signs the browser in and lands on it.
    if curl -fsS -L --max-time 20 -c "$dir/$name.jar" -b "$dir/$name.jar" \
      "http://localhost:$port/" 2>>"$log" | grep -q 'New Sub Url'; then
      stop_reader
      if grep -q 'Attempting to save and close DB' "$log"; then
        detail="$(package_delta "$r" "$before"); address printed, menu served, stopped by Ctrl-C"
        report "$name" ok "$took" "$detail"
      else
        report "$name" FAIL "$took" "no shutdown line after Ctrl-C, see $log"
      fi
    else
      stop_reader
      report "$name" FAIL "$took" "the menu was not served, see $log"
    fi
  else
    stop_reader
    tail -15 "$log" >&2
    report "$name" FAIL "$took" "no \"$want\", see $log"
  fi
  unmount_all
}

# Every line of `log` with the second it was written, for the section times.
stamp_lines() {
  local line
  while IFS= read -r line; do printf '%(%s)T %s\n' -1 "$line"; done
}
# Seconds spent in each part of a test.sh log stamped by stamp_lines.
test_sections() {
  awk -v start="$2" '
    function mark(name) { if (cur != "") took[cur] += $1 - since; cur = name; since = $1;
                          if (!(name in took)) { order[++n] = name; took[name] = 0 } }
    NR == 1 { cur = "install"; since = start; order[++n] = "install"; took["install"] = 0 }
    /\[1\/[0-9]+\] / && cur == "install" { mark("build") }
    / Test project / && cur == "build" { mark("ctest") }
    / > node --test/ { mark("browser") }
    / == fuzz/ { mark("fuzz") }
    / == ThreadSanitizer/ { mark("tsan") }
    / == AddressSanitizer/ { mark("asan") }
    / == durability/ { mark("durability") }
    { last = $1 }
    END { if (cur != "") took[cur] += last - since;
          for (i = 1; i <= n; i++) printf "%s%s %ds", (i > 1 ? ", " : ""), order[i], took[order[i]] }
  ' "$1"
}

check_test() {
  local name=$1 r=$dir/$1 t
  echo "== $name: scripts/test.sh as root"
  make_root "$name" root
  t=$(now)
  local before log=$dir/$name.log rc
  before=$(package_figures "$r")
  set +e
  "${pin[@]}" chroot "$r" runuser -l root -c "cd ~/inkloom && scripts/test.sh" 2>&1 </dev/null |
    stamp_lines >"$log"
  rc=${PIPESTATUS[0]}
  set -e
  local sections
  sections=$(test_sections "$log" "$t")
  if [ "$rc" = 0 ]; then
    report "$name" ok $(($(now) - t)) "$(package_delta "$r" "$before"); $(grep -aoE '[0-9]+% tests passed.*' "$log" | head -1); $sections"
  else
    tail -30 "$log" >&2
    report "$name" FAIL $(($(now) - t)) "status $rc, see $log; $sections"
  fi
  unmount_all
}

# --- base: debootstrap, sources, certificate authorities -------------------
t0=$(now)
base=$dir/base
! grep -qF " $dir/" /proc/mounts || die "something is still mounted under $dir (another check running?)"
rm -rf --one-file-system "$base"
echo "== base: debootstrap $suite minbase from $mirror"
if ! debootstrap --variant=minbase --include=git,ca-certificates "$suite" "$base" "$mirror" \
  >"$dir/debootstrap.log" 2>&1; then
  tail -20 "$dir/debootstrap.log" >&2
  report base FAIL $(($(now) - t0)) "debootstrap failed, see $dir/debootstrap.log"
  exit 1
fi
{
  while read -r uri s comps; do echo "deb $uri $s ${comps:-main}"; done <<<"$sources"
} >"$base/etc/apt/sources.list"
cp /etc/resolv.conf "$base/etc/resolv.conf" 2>/dev/null || true
grep -q localhost "$base/etc/hosts" 2>/dev/null || cp /etc/hosts "$base/etc/hosts"
cp /usr/local/share/ca-certificates/*.crt "$base/usr/local/share/ca-certificates/" 2>/dev/null || true
chroot "$base" update-ca-certificates >/dev/null 2>&1
# What debootstrap downloaded is not part of the figures.
rm -f "$base"/var/cache/apt/archives/*.deb
report base ok $(($(now) - t0)) "$(package_figures "$base" | awk '{ printf "%d packages, %d MB", $1, $2 / 1024 }')"

failed=0
for s in $stages; do
  case $s in
    run-root) check_run run-root root ;;
    run-user) check_run run-user reader ;;
    test-root) check_test test-root ;;
    *) die "unknown stage $s (run-root, run-user, test-root)" ;;
  esac
  [[ ${results[-1]} == *" ok "* ]] || failed=1
done
exit $failed
