#!/usr/bin/env bash
# Installs the Debian 12 packages Inkloom needs for one purpose, skipping what
# is present:
#
#   scripts/install-deps.sh run     build and run the reader (scripts/run.sh)
#   scripts/install-deps.sh test    and run its tests (scripts/test.sh)
#   scripts/install-deps.sh bench   and its benchmarks (bench/run-all.sh)
#
# Each group includes the one before it. Needs root or sudo when something is
# missing. The benchmarks start nginx themselves with their own configuration,
# so installing it enables and starts no system service.
set -euo pipefail

group=${1:-run}

run_packages=(
  g++ cmake ninja-build pkg-config
  libboost-dev libcurl4-openssl-dev libre2-dev libsqlite3-dev libicu-dev libfmt-dev
  nlohmann-json3-dev libarchive-dev libcmark-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev
  ca-certificates
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev zlib1g-dev
  # browser tests (node and npm below)
  chromium
  # fuzzing
  clang libclang-rt-14-dev
  # libc's own symbols, which the sanitizer run's suppressions name
  libc6-dbg
)
bench_packages=(wrk nginx-light curl)

case "$group" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *)
    echo "install-deps: unknown group \"$group\" (run, test or bench)" >&2
    exit 2
    ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# The browser tests need Node.js 18 or newer (Debian 12 ships 18). A Node.js
# from elsewhere is used as it is (its npm conflicts with Debian's); only when
# there is none at all are Debian's packages installed.
if [ "$group" != run ]; then
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
  else
    major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
    if [ "$major" -lt 18 ]; then
      echo "install-deps: $(command -v node) is Node.js $(node --version 2>/dev/null); the browser tests need 18 or newer (Debian 12's nodejs package)" >&2
      exit 2
    fi
  fi
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all $group packages present"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: ${missing[*]} to install: run as root, or install sudo" >&2
    exit 2
  fi
  sudo=(sudo)
fi

# nginx's package enables and starts a system web server on port 80. While
# these packages install, a policy-rc.d denies every service start; a service
# the install enabled is disabled again afterwards. Both only for nginx we
# install here: an nginx that was there before is left as it was.
new_nginx=0
for p in "${missing[@]}"; do [[ $p == nginx-light ]] && new_nginx=1; done
policy=/usr/sbin/policy-rc.d
policy_saved=""
restore_policy() {
  if [ -n "$policy_saved" ]; then
    "${sudo[@]}" mv -f "$policy_saved" "$policy"
  else
    "${sudo[@]}" rm -f "$policy"
  fi
}
if [ $new_nginx = 1 ]; then
  if [ -e "$policy" ]; then
    policy_saved=$policy.inkloom-saved
    "${sudo[@]}" cp -p "$policy" "$policy_saved"
  fi
  trap restore_policy EXIT
  printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts while it installs\nexit 101\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
fi

echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"

if [ $new_nginx = 1 ]; then
  if command -v deb-systemd-helper >/dev/null; then
    "${sudo[@]}" deb-systemd-helper disable nginx.service >/dev/null 2>&1 || true
  fi
  if [ -e /etc/init.d/nginx ] && command -v update-rc.d >/dev/null; then
    "${sudo[@]}" update-rc.d nginx disable >/dev/null 2>&1 || true
  fi
  echo "install-deps: nginx installed with its system service disabled and not started"
fi
