#!/usr/bin/env bash
# Installs what is missing, builds scxbatch and runs it on the example
# datasets (a copy of examples/ under build/demo, so the tree stays clean).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DSCX_TESTS=OFF
rm -rf build/demo
cp -r examples build/demo
tool=$PWD/build/scxbatch

echo
echo "== scxbatch cell -d build/demo   (the cell table)"
"$tool" cell -d build/demo
echo
echo "== scxbatch line -d build/demo -l 27   (line 27 of every CIF: the temperature, split into value and uncertainty)"
"$tool" line -d build/demo -l 27
echo
echo "== scxbatch proffit -v -d build/demo   (the PROFFIT batch macro)"
"$tool" proffit -v -d build/demo
echo "-- build/demo/proffitbatch.mac:"
cat build/demo/proffitbatch.mac
