#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: on Linux
# in a release build and once more with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows build under Wine.
# SCX_SKIP_WINDOWS=1 leaves the Windows part out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== Python tools: unit tests"
/usr/bin/python3 -B -m unittest discover -s tools -p 'test_*.py'

echo "== Linux: release build and tests"
scripts/build.sh build -DSCX_TESTS=ON
(cd build && ctest --output-on-failure -j2)

echo "== Linux: sanitizer build and tests"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCX_SANITIZE=ON
(cd build-asan && ctest --output-on-failure -j2)

if [ "${SCX_SKIP_WINDOWS:-}" != 1 ]; then
    echo "== Windows: cross build and tests under Wine"
    scripts/windows-build.sh build-win
    (cd build-win && ctest --output-on-failure -j2)
    scripts/wine-run --stop
fi
