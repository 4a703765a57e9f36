#!/usr/bin/env bash
# Builds the Windows release: a self-contained scxbatch.exe (no DLLs needed
# beside it) and build-win-release/scxbatch-<version>-windows-x64.zip holding
# the stripped .exe, README.txt for Windows users and LICENSE.txt (CPack,
# settings in cmake/packaging.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-win-release
scripts/windows-build.sh "$dir" -DSCX_TESTS=OFF
version=$(sed -n 's/^project(scxbatch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
rm -f "$dir/scxbatch-$version-windows-x64.zip"
(cd "$dir" && cpack -G ZIP >/dev/null)
echo "$dir/scxbatch-$version-windows-x64.zip"
