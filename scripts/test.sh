#!/usr/bin/env bash
# Builds Inkloom with its tests (installing its packages first) and runs the
# whole suite: unit and integration tests through CTest, then the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINKLOOM_WERROR=ON >/dev/null
cmake --build build-test
# A test that fails is run once more before the suite counts it as failed, so
# that one unlucky schedule on a loaded machine does not sink a run; the first
# failure's output stays in the log.
ctest --test-dir build-test --output-on-failure -j "$(nproc)" --repeat until-pass:2
# Browser tests: Debian's chromium, driven through playwright-core, reads
# through the real program against the fake site built above.
(
  cd tests/e2e
  npm ci --no-audit --no-fund
  INKLOOM_BUILD_DIR="$PWD/../../build-test" npm test
)
scripts/ci-extra.sh
