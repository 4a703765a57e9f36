#!/usr/bin/env bash
# Installs what is missing, builds scxbatch and the SHELXL stand-in of the
# tests (build/tests/fakebin/shelxl, which the README's shelx example uses;
# not the tests themselves) and runs every command on the example datasets
# (a copy of examples/ under build/demo, so the tree stays clean), then
# scxseries on what they left.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DSCX_TESTS=OFF -DSCX_STANDIN=ON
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
echo
echo "== PATH=build/tests/fakebin:\$PATH scxbatch shelx -v -r build/demo/start.res -d build/demo"
echo "   (the refinement batch, with the SHELXL stand-in in place of SHELXL)"
PATH=$PWD/build/tests/fakebin:$PATH "$tool" shelx -v -r build/demo/start.res -d build/demo
echo "-- the second instruction file of the 130 K dataset:"
grep -E '^(CELL|ZERR|WGHT)' build/demo/CuPz_130K/struct/tmp/CuPz_130K.ins
echo "-- build/demo/CuPz_130K/struct/tmp:"
ls -1 build/demo/CuPz_130K/struct/tmp
echo
echo "== python3 tools/scxseries refinements -d build/demo -r '_(\\d+)K\$'   (how every refinement came out)"
/usr/bin/python3 tools/scxseries refinements -d build/demo -r '_(\d+)K$' || true
echo
echo "== scxbatch cell -d build/demo -r '_(\\d+)K\$' | python3 tools/scxseries expansion -   (principal thermal expansion)"
"$tool" cell -d build/demo -r '_(\d+)K$' 2>/dev/null | /usr/bin/python3 tools/scxseries expansion -
echo
echo "== python3 tools/scxseries report -d build/demo -r '_(\\d+)K\$'   (one page for the series)"
/usr/bin/python3 tools/scxseries report -d build/demo -r '_(\d+)K$'
echo "-- build/demo/scxseries-report.html"
