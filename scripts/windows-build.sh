#!/usr/bin/env bash
# Cross-builds scxbatch.exe (and its tests) for Windows x86_64 into the
# given directory (default: build-win), installing the toolchain and
# building RE2 and GoogleTest for Windows first when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}
shift || true
deps=$PWD/build-win/deps
scripts/windows-deps.sh "$deps"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DSCX_WIN_DEPS="$deps" "$@" >/dev/null
cmake --build "$dir"
