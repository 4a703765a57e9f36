#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages.
# Does nothing when everything is there already.
set -euo pipefail

packages=(g++ cmake ninja-build libre2-dev libgtest-dev
          python3-matplotlib python3-numpy)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup.sh: run as root (or install: ${missing[*]})" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
