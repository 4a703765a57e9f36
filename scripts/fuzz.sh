#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build-fuzz and runs each for SECONDS
# (default 60), starting from its saved corpus in tests/fuzz/corpus. Names
# after SECONDS choose targets; all of them otherwise. New inputs go to
# build-fuzz/corpus, findings to build-fuzz/findings. Exits 1 when any
# target reports a crash, a leak, a sanitizer error or a broken property.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

scripts/install-packages.sh clang libclang-rt-14-dev llvm

# The targets as tests/fuzz/CMakeLists.txt lists them (SCX_FUZZ_TARGETS).
read -r -a all <<<"$(sed -n 's/^set(SCX_FUZZ_TARGETS \(.*\))$/\1/p' tests/fuzz/CMakeLists.txt)"
((${#all[@]})) || { echo "fuzz.sh: no SCX_FUZZ_TARGETS in tests/fuzz/CMakeLists.txt" >&2; exit 1; }
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

build=build-fuzz
echo "== fuzz build (clang, libFuzzer, ASan, UBSan)"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSCX_TESTS=OFF -DSCX_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

# Inputs beyond these sizes add nothing but time; the text, cif and ins
# targets reach the 64 KiB line limit through their filler byte.
declare -A maxlen=([cli]=1024 [number]=512 [text]=8192 [cif]=16384 [takepart]=2048 [ins]=16384 [pattern]=512 [path]=1024)

# The targets that take paths write small files for every input: memory is
# much faster for that than the disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

failed=()
for t in "${targets[@]}"; do
    work=$build/corpus/$t
    findings=$build/findings/$t
    mkdir -p "$work" "$findings"
    echo "== fuzz_$t for ${seconds}s"
    if ! "$build/tests/fuzz/fuzz_$t" "$work" "tests/fuzz/corpus/$t" \
        -max_total_time="$seconds" -max_len="${maxlen[$t]:-4096}" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/" >"$build/fuzz_$t.log" 2>&1; then
        failed+=("$t")
        grep -E 'ERROR|property violated|SUMMARY|Test unit written' "$build/fuzz_$t.log" || tail -n 30 "$build/fuzz_$t.log"
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$build/fuzz_$t.log" || true
done

if ((${#failed[@]})); then
    echo "fuzz.sh: findings in: ${failed[*]} (see $build/fuzz_<target>.log and $build/findings)" >&2
    exit 1
fi
echo "fuzz.sh: no findings"
