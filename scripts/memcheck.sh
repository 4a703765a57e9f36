#!/usr/bin/env bash
# Runs the whole Linux test suite once under Valgrind's memcheck: the unit
# tests directly, the end-to-end tests with every run of the tool under
# memcheck through the harness's SCX_E2E_VALGRIND (runs that a test starts
# through a shell, with limits of its own, run as they are). Fails on any
# test failure and on any memcheck error, definite and indirect leaks
# included; scripts/memcheck.supp holds the few reports of libraries that
# are no errors. Slow (some minutes), so not part of scripts/test.sh or CI.
# The tests themselves leave out the start failures that Valgrind's own
# spawn cannot show (SCX_MEMCHECK for the unit tests, SCX_E2E_VALGRIND for
# the end-to-end tests).
# Usage: scripts/memcheck.sh [BUILD_DIR]   (default: build-memcheck)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install-packages.sh valgrind

dir=${1:-build-memcheck}
scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCX_TESTS=ON
logs=$PWD/$dir/memcheck
rm -rf "$logs"
mkdir -p "$logs"

status=0
echo "== unit tests under memcheck"
SCX_MEMCHECK=1 valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --track-origins=yes --suppressions=scripts/memcheck.supp --log-file="$logs/unit.%p.log" \
    "$dir/tests/unit_tests" --gtest_brief=1 || status=1

echo "== end-to-end tests, the tool under memcheck (two shards)"
pids=()
for shard in 0 1; do
    SCX_E2E_VALGRIND=$logs GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard \
        "$dir/tests/e2e_tests" --gtest_brief=1 >"$logs/e2e-shard$shard.txt" 2>&1 &
    pids+=($!)
done
for i in 0 1; do
    if ! wait "${pids[$i]}"; then
        status=1
        cat "$logs/e2e-shard$i.txt"
    fi
done
tail -n 3 "$logs"/e2e-shard*.txt

runs=$(ls "$logs"/*.log | wc -l)
bad=$(grep -l "ERROR SUMMARY: [1-9]" "$logs"/*.log || true)
if [ -n "$bad" ]; then
    status=1
    echo "== memcheck reported errors in:"
    echo "$bad"
fi
echo "== $runs processes checked by memcheck; logs in $logs"
if [ "$status" -ne 0 ]; then
    echo "memcheck.sh: FAILED" >&2
fi
exit "$status"
