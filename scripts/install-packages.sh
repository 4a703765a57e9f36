#!/usr/bin/env bash
# Installs the given Debian packages where they are missing; does nothing
# when all of them are there. Installing needs root. The project's scripts
# take what they need through it.
#   scripts/install-packages.sh PACKAGE...
set -euo pipefail
missing=()
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "== installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "install-packages.sh: run as root (or install: ${missing[*]})" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
