#!/usr/bin/env bash
# Installs what building and testing need on Debian 12: the toolchain,
# GoogleTest, the JSON library the tests read fixtures with, and the
# independent oracles the tests compare against (numpy, torch, PIL,
# OpenBLAS, clang's libFuzzer, graphviz, sentencepiece, the npm GGUF parser
# and tokenizers), the image stack's libraries (stb, zlib) and the image
# decoders (libpng, libjpeg-turbo).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

PACKAGES=(build-essential cmake libgtest-dev gdb python3 python3-numpy python3-torch libopenblas-dev
          clang libclang-rt-14-dev graphviz nlohmann-json3-dev sentencepiece python3-sentencepiece
          libstb-dev zlib1g-dev libpng-dev libjpeg62-turbo-dev python3-pil pkgconf)
if ! command -v npm >/dev/null 2>&1; then
    PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# JavaScript oracles live in the tests' own folder, never committed.
if [ -f tests/js/package.json ]; then
    (cd tests/js && npm install --no-audit --no-fund --loglevel=error)
fi
