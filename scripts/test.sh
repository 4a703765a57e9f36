#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: once in a
# release build and once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== release build and tests"
scripts/build.sh build
(cd build && ctest --output-on-failure -j2)

echo "== sanitizer build and tests"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCX_SANITIZE=ON
(cd build-asan && ctest --output-on-failure -j2)
