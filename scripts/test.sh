#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: on Linux
# in a release build and once more with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows build under Wine, then the
# packages as they ship (scripts/package.sh: the .deb installed, run and
# removed, the Windows zip checked).
# SCX_SKIP_WINDOWS=1 leaves the Windows parts out, SCX_SKIP_PACKAGE=1 the
# packages.
#
# scripts/test.sh --quick: for the edit-test loop, the checks and the unit
# tests of both languages in the release build, without the slow cases,
# the sanitizer build, Wine or the packages.
set -euo pipefail
cd "$(dirname "$0")/.."

# The Windows tests under Wine, in the current directory. Wine's own start
# of a process fails now and then: the new process dies inside Wine's
# start-up, before any code of the program runs, and CreateProcess reports
# ERROR_INTERNAL_ERROR ("Internal error."). The tests that failed with just
# that run once more, and only when every failure was that: any other
# failure fails the run at once.
wine_ctest() {
    ctest --output-on-failure -j2 --output-junit wine-tests.xml && return 0
    local failed
    failed=$(/usr/bin/python3 - wine-tests.xml <<'PY'
import sys
import xml.etree.ElementTree as ET

# How the failed start shows: in the tool's message, or in the harness's own
# start of the tool (ERROR_INTERNAL_ERROR is 1359).
WINE_START_FAILURE = ("Internal error.", "CreateProcess failed: 1359")
names = []
for case in ET.parse(sys.argv[1]).iter("testcase"):
    if case.get("status") != "fail":
        continue
    output = "".join(e.text or "" for e in case.iter("system-out"))
    if not any(text in output for text in WINE_START_FAILURE):
        sys.exit(1)
    names.append(case.get("name"))
print(" ".join(names))
PY
    ) || return 1
    echo "== Wine could not start a process in: $failed; these tests once more"
    ctest --output-on-failure --rerun-failed
}
quick=
[ "${1:-}" = --quick ] && quick=1

scripts/setup.sh

echo "== Module graphs of src/ and of the Python package: no cycle"
scripts/include-cycles.py >/dev/null

echo "== Python: pyflakes, and no warning when compiled"
/usr/bin/python3 -m pyflakes tools bench scripts/*.py
/usr/bin/python3 -W error - tools/*.py tools/scxseries/*.py bench/*.py scripts/*.py <<'PY'
import sys
for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as f:
        compile(f.read(), path, "exec")  # an invalid escape is an error here
PY

# The C++ cases that take seconds each: hostile inputs made at full size,
# the companion run over a series, a disk filled; in Python the tables of
# hostile cases.
SLOW_CPP='BadInput\.EveryRunEndsAndLosesNothing|Series\.|Shelx\.FullDisk'

if [ -n "$quick" ]; then
    echo "== Python tools: unit tests (quick)"
    /usr/bin/python3 -B -m unittest discover -s tools -p 'test_[!b]*.py'
    echo "== Linux: release build and tests (quick)"
    scripts/build.sh build -DSCX_TESTS=ON
    (cd build && ctest --output-on-failure -j2 -E "$SLOW_CPP")
    echo "== quick tests passed"
    exit 0
fi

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
    (cd build-win && wine_ctest)
    scripts/wine-run --stop
fi

if [ "${SCX_SKIP_PACKAGE:-}" != 1 ]; then
    echo "== Packages: the .deb and the Windows zip"
    scripts/package.sh
fi
