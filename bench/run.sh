#!/usr/bin/env bash
# Times cell, line, proffit and shelx against their floors: programs that do
# only the work no tool doing the same job can avoid (bench/floor_*.cpp).
#
#   bench/run.sh [N]      N datasets (default 10000), and N/10
#
# Builds into build-bench, generates the trees once (cached outside the
# source tree, in ${SCX_BENCH_DIR:-${XDG_CACHE_HOME:-~/.cache}/scxbatch-bench}),
# warms the page cache, checks that each command and its floor write the
# same bytes, then times them with hyperfine in interleaved rounds, so that a
# slow phase of a shared machine hits both sides of a pair. Prints the
# medians of all runs, the ratio to the floor (the median of the rounds'
# ratios) and the peak memory (/usr/bin/time -v).
#
# Environment: ROUNDS (default 10) rounds of RUNS (default 3) runs per side,
# SEED (default 1) for the generator, SHELX_N (default N/100, at least 20)
# datasets for the shelx timing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

N=${1:-10000}
SMALL=$((N / 10))
SEED=${SEED:-1}
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-3}
SHELX_N=${SHELX_N:-$((N / 100 > 20 ? N / 100 : 20))}
cache=${SCX_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/scxbatch-bench}

# Tools of the timing itself (Debian packages).
scripts/install-packages.sh hyperfine time libbenchmark-dev python3 g++ cmake ninja-build libre2-dev

echo "== build (build-bench)"
scripts/build.sh build-bench -DSCX_TESTS=OFF -DSCX_BENCH=ON
B=$root/build-bench
S=$B/scxbatch
F=$B/bench

# A tree is regenerated when the generator's source changes.
stamp=$(sha1sum bench/gen_tree.cpp | cut -c1-12)
mkdir -p "$cache"
tree() {  # tree NAME COUNT -> path
    local dir=$cache/$1-$2-seed$SEED
    if [ "$(cat "$dir.done" 2>/dev/null)" != "$stamp" ]; then
        echo "== generating $2 datasets in $dir" >&2
        rm -rf "$dir" "$dir.done"
        local t0=$SECONDS
        "$F/gen_tree" "$dir" "$2" "$SEED" >/dev/null
        echo "   $((SECONDS - t0)) s, $(du -sh "$dir" | cut -f1)" >&2
        echo "$stamp" >"$dir.done"
    fi
    echo "$dir"
}
big=$(tree tree "$N")
small=$(tree tree "$SMALL")
shelxtree=$(tree shelx "$SHELX_N")
LINE=95  # the R(int) line of every generated CIF
template=$root/tests/data/realdata/res/p21c.res
export PATH=$F/shelxlbin:$PATH  # the stand-in SHELXL, as "shelxl"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The command lines of each pair, for a tree $1.
tool_cmd() {
    case $2 in
    cell) echo "$S cell --dir=$1" ;;
    line) echo "$S line --dir=$1 -l $LINE" ;;
    proffit) echo "$S proffit --dir=$1 -n scx.mac" ;;
    shelx) echo "$S shelx --res=$template --dir=$1" ;;
    esac
}
floor_cmd() {
    case $2 in
    cell) echo "$F/floor_cell $1" ;;
    line) echo "$F/floor_line $1 $LINE" ;;
    proffit) echo "$F/floor_proffit $1 floor.mac" ;;
    shelx) echo "$F/floor_shelx $1 $template $F/shelxlbin/shelxl" ;;
    esac
}

echo "== warming the page cache and checking the outputs"
for t in "$big" "$small"; do
    for i in 1 2; do cat "$t"/*/struct/tmp/*.cif >/dev/null 2>&1 || true; done
    $(tool_cmd "$t" cell) >"$work/tool" 2>/dev/null
    $(floor_cmd "$t" cell) >"$work/floor"
    cmp "$work/tool" "$work/floor" || { echo "cell differs from its floor on $t" >&2; exit 1; }
    $(tool_cmd "$t" line) >"$work/tool" 2>/dev/null
    $(floor_cmd "$t" line) >"$work/floor"
    cmp "$work/tool" "$work/floor" || { echo "line differs from its floor on $t" >&2; exit 1; }
    $(tool_cmd "$t" proffit) 2>/dev/null
    $(floor_cmd "$t" proffit)
    cmp "$t/scx.mac" "$t/floor.mac" || { echo "proffit differs from its floor on $t" >&2; exit 1; }
done
# shelx: the instruction and result files both leave behind must be equal.
rm -rf "$work/shelx-floor" && cp -a "$shelxtree" "$work/shelx-floor"
$(tool_cmd "$shelxtree" shelx) >/dev/null 2>&1
$(floor_cmd "$work/shelx-floor" shelx)
sums() { (cd "$1" && find . -path '*/struct/tmp/*' \( -name '*.ins' -o -name '*.res' \) -print0 | sort -z | xargs -0 sha1sum); }
[ "$(sums "$shelxtree")" = "$(sums "$work/shelx-floor")" ] || { echo "shelx differs from its floor" >&2; exit 1; }
rm -rf "$work/shelx-floor"
echo "   same output: cell, line, proffit at $N and $SMALL; shelx at $SHELX_N"

# Interleaved rounds: each round times both sides of a pair, the side that
# goes first alternating.
time_pair() {  # time_pair NAME TREE
    local name=$1 t=$2 r
    for ((r = 1; r <= ROUNDS; r++)); do
        local a b
        a=$(tool_cmd "$t" "${name%@*}")
        b=$(floor_cmd "$t" "${name%@*}")
        if ((r % 2)); then set -- "$a" "$b"; else set -- "$b" "$a"; fi
        # (its warnings about outliers are the noise the rounds are for)
        hyperfine -N --style none --warmup 1 --runs "$RUNS" --export-json "$work/$name.$r.json" "$1" "$2" \
            >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
    done
}
echo "== timing: $ROUNDS rounds of $RUNS runs per side"
for c in cell line proffit; do
    time_pair "$c@big" "$big"
    time_pair "$c@small" "$small"
done
time_pair "shelx@$SHELX_N" "$shelxtree"

peak() {  # peak memory in KB of a command line
    /usr/bin/time -v $1 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
for c in cell line proffit; do
    echo "$c $(peak "$(tool_cmd "$big" $c)") $(peak "$(tool_cmd "$small" $c)")" >>"$work/memory"
done

python3 - "$work" "$N" "$SMALL" "$SHELX_N" "$S" <<'PY'
import glob, json, statistics, sys
work, n, small, shelx_n, tool = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

def medians(name):
    """Medians of all runs of each side, and the median of the rounds'
    ratios: each round's two sides ran close together in time."""
    t, f, ratios = [], [], []
    for path in sorted(glob.glob(f"{work}/{name}.*.json")):
        rt, rf = [], []
        for r in json.load(open(path))["results"]:
            (rt if r["command"].startswith(tool) else rf).extend(r["times"])
        t += rt
        f += rf
        ratios.append(statistics.median(rt) / statistics.median(rf))
    return statistics.median(t), statistics.median(f), statistics.median(ratios)

mem = {l.split()[0]: l.split()[1:] for l in open(f"{work}/memory")}
print()
print(f"| command | N | scxbatch (median) | floor (median) | ratio | peak memory |")
print(f"|---|---:|---:|---:|---:|---:|")
for c in ["cell", "line", "proffit"]:
    for tag, count, m in [("big", n, 0), ("small", small, 1)]:
        t, f, ratio = medians(f"{c}@{tag}")
        print(f"| `{c}` | {count} | {t*1000:.1f} ms | {f*1000:.1f} ms | {ratio:.2f} x | {int(mem[c][m])/1024:.1f} MB |")
t, f, ratio = medians(f"shelx@{shelx_n}")
per = 1000 / int(shelx_n)
print(f"| `shelx` (stand-in SHELXL) | {shelx_n} | {t*per:.2f} ms per dataset | {f*per:.2f} ms per dataset | {ratio:.2f} x | |")
PY
