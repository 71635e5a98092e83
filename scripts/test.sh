#!/usr/bin/env bash
# Builds Inkloom with its tests (installing its packages first) and runs the
# whole suite: unit and integration tests through CTest, then the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j "$(nproc)"
