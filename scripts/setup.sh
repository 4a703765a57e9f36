#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages.
# Does nothing when everything is there already. tidy and chromium check the
# page of `scxseries report` (valid HTML, rendered by a real browser).
set -euo pipefail
exec "$(dirname "$0")/install-packages.sh" \
    g++ cmake ninja-build libre2-dev libgtest-dev \
    python3-matplotlib python3-numpy python3-scipy python3-gemmi python3-pyflakes \
    tidy chromium
