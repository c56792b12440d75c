#!/usr/bin/env bash
# Builds and runs every test: the release build's whole suite, then the
# tests labelled "sanitize" again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests labelled "thread" (the executor,
# the backends and the scheduler) under ThreadSanitizer. JOBS sets the
# parallelism (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$JOBS"
(cd build && ctest --output-on-failure -j"$JOBS")

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTERN_SANITIZE=address,undefined \
      -DLANTERN_BUILD_BENCH=OFF
cmake --build build-sanitize -j"$JOBS"
(cd build-sanitize && ctest --output-on-failure -j"$JOBS" -L sanitize)

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTERN_SANITIZE=thread -DLANTERN_BUILD_BENCH=OFF
cmake --build build-tsan -j"$JOBS"
(cd build-tsan && ctest --output-on-failure -j"$JOBS" -L thread)
