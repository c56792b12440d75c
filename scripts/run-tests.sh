#!/usr/bin/env bash
# Builds and runs every test: the release build's whole suite (in build/,
# configured as the README configures it); the CUDA build for one
# architecture on this machine without a device (label cuda_nodevice; needs
# the CUDA toolkit in /usr/local/cuda; in build-tests-cuda/, so that the
# README's build-cuda/ keeps its own architectures) and the CPU kernel shim's
# build (labels cuda_shim_core and cuda_host: the platform, and the
# library's CUDA backend on fake devices; also under AddressSanitizer);
# then the tests labelled "sanitize" again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests labelled "thread" (the executor,
# the backends and the scheduler) under ThreadSanitizer, which builds only
# their programs. JOBS sets the
# parallelism (default: the processor count).
#
# A stage that fails does not stop the later ones: each stage's result is
# summed up at the end, and the script fails when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}
summary=()
failures=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# stage NAME FOLDER TARGETS LABELS [CMAKE-OPTION...]: configures FOLDER,
# builds TARGETS (all when empty) and runs the tests labelled LABELS (all
# when empty).
stage() {
    local name=$1 dir=$2 targets=$3 labels=$4
    shift 4
    local build=(cmake --build "$dir" -j"$JOBS") test=(ctest --output-on-failure --no-tests=error -j"$JOBS")
    if [ -n "$targets" ]; then
        # shellcheck disable=SC2206 # target names hold no spaces
        build+=(--target $targets)
    fi
    if [ -n "$labels" ]; then
        test+=(-L "$labels")
    fi
    echo "=== $name: $dir"
    local result counts
    if ! cmake -S . -B "$dir" "$@"; then
        result="failed: configure"
    elif ! "${build[@]}"; then
        result="failed: build"
    else
        : >"$log"
        if (cd "$dir" && "${test[@]}") 2>&1 | tee "$log"; then
            result="passed"
        else
            result="failed"
        fi
        counts=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
        result="$result: ${counts:-no test ran}"
    fi
    case "$result" in
        passed*) ;;
        *) failures=$((failures + 1)) ;;
    esac
    summary+=("$(printf '%-20s %-22s %s' "$name" "$dir" "$result")")
}

# The sanitizer builds keep line tables alone (-g1): their reports still name
# the file and line, and without the rest of the debug information the
# library builds about a quarter faster.
sanitizer_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
                 -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DLANTERN_BUILD_BENCH=OFF)

stage release build "" "" -DCMAKE_BUILD_TYPE=Release
stage cuda-nodevice build-tests-cuda cuda-nodevice-tests cuda_nodevice -DCMAKE_BUILD_TYPE=Release \
      -DLANTERN_CUDA=ON -DLANTERN_CUDA_ARCHS=75-real -DLANTERN_BUILD_BENCH=OFF
stage cuda-shim build-shim "cuda-shim-core-tests cuda-host-tests" 'cuda_shim_core|cuda_host' \
      -DCMAKE_BUILD_TYPE=Release -DLANTERN_CUDA_SHIM=ON -DLANTERN_BUILD_BENCH=OFF
stage cuda-shim-sanitize build-shim-sanitize "cuda-shim-core-tests cuda-host-tests" 'cuda_shim_core|cuda_host' \
      "${sanitizer_build[@]}" -DLANTERN_SANITIZE=address,undefined -DLANTERN_CUDA_SHIM=ON
stage sanitize build-sanitize "" sanitize "${sanitizer_build[@]}" -DLANTERN_SANITIZE=address,undefined
stage thread build-tsan thread-tests thread "${sanitizer_build[@]}" -DLANTERN_SANITIZE=thread

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
if [ "$failures" -gt 0 ]; then
    echo "$failures of ${#summary[@]} stages failed"
    exit 1
fi
echo "all ${#summary[@]} stages passed"
