#!/usr/bin/env bash
# Builds and runs every test: the release build's whole suite; the CUDA
# build for one architecture on this machine without a device (label
# cuda_nodevice; needs the CUDA toolkit in /usr/local/cuda) and the CPU
# kernel shim's build (labels cuda_shim_core and cuda_host: the platform,
# and the library's CUDA backend on fake devices; also under
# AddressSanitizer);
# then the tests labelled "sanitize" again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests labelled "thread" (the executor,
# the backends and the scheduler) under ThreadSanitizer. JOBS sets the
# parallelism (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$JOBS"
(cd build && ctest --output-on-failure -j"$JOBS")

cmake -S . -B build-cuda -DCMAKE_BUILD_TYPE=Release -DLANTERN_CUDA=ON -DLANTERN_CUDA_ARCHS=75-real \
      -DLANTERN_BUILD_BENCH=OFF
cmake --build build-cuda -j"$JOBS" --target cuda-nodevice-tests
(cd build-cuda && ctest --output-on-failure -j"$JOBS" -L cuda_nodevice)

cmake -S . -B build-shim -DCMAKE_BUILD_TYPE=Release -DLANTERN_CUDA_SHIM=ON -DLANTERN_BUILD_BENCH=OFF
cmake --build build-shim -j"$JOBS" --target cuda-shim-core-tests cuda-host-tests
(cd build-shim && ctest --output-on-failure -j"$JOBS" -L 'cuda_shim_core|cuda_host')

cmake -S . -B build-shim-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTERN_SANITIZE=address,undefined \
      -DLANTERN_CUDA_SHIM=ON -DLANTERN_BUILD_BENCH=OFF
cmake --build build-shim-sanitize -j"$JOBS" --target cuda-shim-core-tests cuda-host-tests
(cd build-shim-sanitize && ctest --output-on-failure -j"$JOBS" -L 'cuda_shim_core|cuda_host')

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTERN_SANITIZE=address,undefined \
      -DLANTERN_BUILD_BENCH=OFF
cmake --build build-sanitize -j"$JOBS"
(cd build-sanitize && ctest --output-on-failure -j"$JOBS" -L sanitize)

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTERN_SANITIZE=thread -DLANTERN_BUILD_BENCH=OFF
cmake --build build-tsan -j"$JOBS"
(cd build-tsan && ctest --output-on-failure -j"$JOBS" -L thread)
