#!/bin/sh
# Installs the library into a temporary prefix and builds hosts outside the
# tree the way C libraries are used, through pkg-config: the command-line
# host (C++) and the C host test, which then run on a model.
#
#   test-install.sh BUILD_DIR SOURCE_DIR MODEL.gguf
set -eu
build=$1
src=$2
model=$3
prefix=$(mktemp -d /tmp/lantern-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
for h in ggml.h ggml-alloc.h ggml-backend.h llama.h service.h; do
    test -f "$prefix/include/$h"
done

c++ -std=c++17 -O1 -o "$prefix/host" "$src/examples/lantern-host.cpp" $(pkg-config --cflags --libs lantern) -pthread
cc -std=c11 -O1 -o "$prefix/c-host" "$src/tests/service/test-service-c.c" $(pkg-config --cflags --libs lantern) -lm

export LD_LIBRARY_PATH="$prefix/lib"
"$prefix/c-host" "$model"
out=$("$prefix/host" -m "$model" -p "the tea" -n 8 -s 5 -t 2 2>"$prefix/stderr")
case "$out" in
    "the tea"*) ;;
    *) echo "the host's text does not begin with the prompt: $out"; exit 1 ;;
esac
grep -q "tokens; prompt" "$prefix/stderr"
# a failed load is a failed run, with the reason
if "$prefix/host" -m /nonexistent.gguf -p x 2>"$prefix/stderr"; then
    echo "a missing model gave status 0"
    exit 1
fi
grep -q "failed to open" "$prefix/stderr"
echo "installed, built and ran both hosts"
