#!/usr/bin/env bash
# What CI runs beyond the main suite, all bounded (about 12 minutes on 15 cores):
#   1. every libFuzzer target for FUZZ_SECONDS (default 45), in parallel, from
#      the committed seeds (fuzz/corpus/<target>, copied, never written to);
#   2. the suite under ThreadSanitizer (build-tsan), or only TSAN_TESTS;
#   3. the whole unit and integration suite under ASan+UBSan (build-asan);
#   4. the long kill -9 durability run (DURABILITY_ROUNDS, default 50).
# Run from anywhere; scripts/test.sh calls it at its end. Set CI_EXTRA_SKIP to a
# space-separated list of "fuzz tsan asan durability" to leave steps out.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=$(nproc)
# A sanitizer compile of the Beast code takes up to about 1 GB; where there is
# less free memory than that per core, fewer compilers run at once, so that
# the kernel does not kill them (seen on a shared 15-core, 23 GB machine).
mem_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || echo 0)
BUILD_JOBS=$((mem_kb / (1200 * 1024)))
((BUILD_JOBS >= 1)) || BUILD_JOBS=1
((BUILD_JOBS <= JOBS)) || BUILD_JOBS=$JOBS
FUZZ_SECONDS=${FUZZ_SECONDS:-45}
DURABILITY_ROUNDS=${DURABILITY_ROUNDS:-50}
SKIP=" ${CI_EXTRA_SKIP:-} "
# A ctest regex of the tests to run under ThreadSanitizer; all by default (the
# whole suite takes seconds). The ones that run threads against each other:
#   TSAN_TESTS='ImageBuffer|ReadingNavigation|ReadingProgress|StoreConcurrency|HttpServerTest|Client\.|BadInputTest\.(SlowClients|ThousandsOfLogins)|SiteFaultTest\.Hanging'
TSAN_TESTS=${TSAN_TESTS:-.}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}

step() { printf '\n== %s\n' "$*"; }
wants() { [[ "$SKIP" != *" $1 "* ]]; }

if wants fuzz; then
  step "fuzz: ${FUZZ_SECONDS}s per target"
  CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -G Ninja -DINKLOOM_WERROR=ON >/dev/null
  cmake --build build-fuzz -j "$BUILD_JOBS"
  failed=0
  pids=()
  targets=(router form cookie extract escape titlecase guard mangadex local_names local_thumbnail)
  for t in "${targets[@]}"; do
    work=build-fuzz/work/$t
    rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
    cp fuzz/corpus/"$t"/* "$work/corpus/"
    build-fuzz/fuzz_"$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
      execs=$(grep -a 'stat::number_of_executed_units' "build-fuzz/work/$t/log" | awk '{print $2}')
      cov=$(grep -aoE 'cov: [0-9]+' "build-fuzz/work/$t/log" | tail -1)
      echo "fuzz_$t: ok, $execs runs, $cov"
    else
      echo "fuzz_$t: FAILED; reproducer in build-fuzz/work/$t/artifacts/:"
      grep -aE 'ERROR|runtime error|SUMMARY' "build-fuzz/work/$t/log" | head -5
      failed=1
    fi
  done
  [[ $failed == 0 ]]
fi

if wants tsan; then
  step "ThreadSanitizer: tests matching '$TSAN_TESTS'"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINKLOOM_SANITIZE=thread -DINKLOOM_WERROR=ON \
    -DINKLOOM_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$BUILD_JOBS"
  # Three tests time the fake MangaDex's answers against a one-second
  # window, a 512 ms client timeout and the pace's upper bound, which its
  # answers under TSan's instrumentation (about 0.4 s of CPU each) cannot
  # meet; the plain and the ASan suites run them.
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 600 --repeat until-pass:2 \
    -R "$TSAN_TESTS" \
    -E '^(FakeMangaDexTest\.ApiRateLimitWhenAsked|MangaDexClient\.ErrorsInKinds|MangaDexClient\.ConcurrentCallersNeverPassTheSitesPace)$'

fi

if wants asan; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer: whole suite"
  # -O1 with line tables only: the sanitizers' reports keep file and line,
  # and the build, the longest step of CI on 2 cores, takes about 40% less
  # than at -O2 -g (measured on fake_mangadex.cc: 97 s against 167 s).
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DINKLOOM_SANITIZE=address,undefined -DINKLOOM_BUILD_BENCH=OFF -DINKLOOM_WERROR=ON >/dev/null
  cmake --build build-asan -j "$BUILD_JOBS"
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600 --repeat until-pass:2
fi

if wants durability; then
  step "durability: kill -9 during progress writes, $DURABILITY_ROUNDS rounds"
  dir=build-test
  [[ -x $dir/tests/robust/robust_tests ]] || {
    dir=build-robust
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINKLOOM_WERROR=ON >/dev/null
    cmake --build "$dir" -j "$BUILD_JOBS" --target robust_tests inkloom
  }
  INKLOOM_DURABILITY_ROUNDS=$DURABILITY_ROUNDS "$dir"/tests/robust/robust_tests \
    --gtest_filter='DurabilityTest.*' --gtest_brief=1
fi

step "ci-extra: all passed"
