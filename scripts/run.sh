#!/usr/bin/env bash
# Builds Inkloom (installing its packages first) and starts the reader.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DINKLOOM_BUILD_TESTS=OFF -DINKLOOM_BUILD_BENCH=OFF >/dev/null
cmake --build build --target inkloom
exec ./build/src/app/inkloom
