#!/usr/bin/env bash
# Builds the Windows release: a self-contained scxbatch.exe (no DLLs needed
# beside it) and build-win-release/scxbatch-<version>-windows-x64.zip holding
# the .exe, the README and the licence.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-win-release
scripts/windows-build.sh "$dir" -DSCX_TESTS=OFF
version=$(sed -n 's/^project(scxbatch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$dir/scxbatch-$version-windows-x64
rm -rf "$stage" "$stage.zip"
mkdir -p "$stage"
cp "$dir/scxbatch.exe" README.md LICENSE "$stage/"
x86_64-w64-mingw32-strip "$stage/scxbatch.exe"
(cd "$dir" && cmake -E tar cf "$(basename "$stage").zip" --format=zip "$(basename "$stage")")
echo "$stage.zip"
