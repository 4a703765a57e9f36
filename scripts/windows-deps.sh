#!/usr/bin/env bash
# Prepare a Debian 12 (bookworm) machine to cross-build this project for
# Windows x86_64 with mingw-w64 and to run its tests under Wine:
#
#   1. scripts/install-packages.sh installs whatever is missing (mingw-w64
#      posix g++, wine, cmake, ninja, unicode-data, googletest sources, ...);
#   2. builds RE2 from Debian's source package as a static library for mingw
#      (regenerating the Unicode tables that Debian strips from the tarball);
#   3. builds GoogleTest/GoogleMock for mingw from /usr/src/googletest;
#   4. creates the Wine prefix used by scripts/wine-run.
#
# Usage:  scripts/windows-deps.sh [PREFIX]
#   PREFIX          install prefix for RE2 + GoogleTest (default: build-win/deps
#                   under the repository root); pass it to CMake as SCX_WIN_DEPS.
# Environment:
#   SCX_DEPS_WORK   scratch directory for sources and build trees
#                   (default: <PREFIX>/../deps-work)
#   SCX_DEPS_FORCE  set to 1 to rebuild RE2 and GoogleTest even if installed
#   SCX_SKIP_APT    set to 1 to skip the package checks entirely
#   JOBS            parallel build jobs (default: nproc)
#
# Idempotent: a second run only re-checks the packages when the prefix already
# has lib/libre2.a and lib/libgtest.a.
set -euo pipefail

ts() { date +%H:%M:%S; }
step() { printf '[windows-deps %s] %s\n' "$(ts)" "$*"; }
die() { printf '[windows-deps %s] ERROR: %s\n' "$(ts)" "$*" >&2; exit 1; }
# logged WHAT LOG CMD...: runs CMD with its output in $WORK/LOG.log; on
# failure shows the log's tail and stops with "WHAT failed".
logged() {
    local what=$1 log=$WORK/$2.log
    shift 2
    "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; die "$what failed (log: $log)"; }
}
# cmake_package NAME KEY SOURCE [CMAKE ARGS...]: configures, builds and
# installs one dependency into $PREFIX.
cmake_package() {
    local name=$1 key=$2 src=$3
    shift 3
    rm -rf "$WORK/$key-build"
    logged "$name configure" "$key-configure" cmake -S "$src" -B "$WORK/$key-build" "${CMAKE_COMMON[@]}" "$@"
    step "$name: build (-j$JOBS)"
    logged "$name build" "$key-build" cmake --build "$WORK/$key-build" -j "$JOBS"
    logged "$name install" "$key-install" cmake --install "$WORK/$key-build"
}

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
[[ -f $TOOLCHAIN ]] || die "toolchain file not found: $TOOLCHAIN"

PREFIX=${1:-$ROOT/build-win/deps}
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
WORK=${SCX_DEPS_WORK:-$(dirname "$PREFIX")/deps-work}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
FORCE=${SCX_DEPS_FORCE:-0}

SUDO=
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || die "run as root (or install sudo)"
    SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive

T0=$(date +%s)
step "prefix: $PREFIX"
step "work dir: $WORK"

# ---------------------------------------------------------------------------
# 1. Debian packages
# ---------------------------------------------------------------------------
PACKAGES=(
    g++-mingw-w64-x86-64-posix   # x86_64-w64-mingw32-g++-posix (+ gcc-posix)
    wine                         # /usr/bin/wine launcher
    wine64                       # the 64-bit loader it runs
    cmake
    ninja-build
    unicode-data                 # /usr/share/unicode/*.txt for RE2's tables
    dpkg-dev                     # dpkg-source, used by `apt-get source`
    xz-utils                     # unpacks the .tar.xz source archives
    python3
    perl
    googletest                   # /usr/src/googletest
    util-linux                   # flock, used by scripts/wine-run
)
APT_UPDATED=0
apt_update() {
    if [[ $APT_UPDATED -eq 0 ]]; then
        step "apt-get update"
        $SUDO apt-get update -qq || die "apt-get update failed"
        APT_UPDATED=1
    fi
}

if [[ ${SCX_SKIP_APT:-0} != 1 ]]; then
    step "packages: checking ${#PACKAGES[@]}"
    "$ROOT/scripts/install-packages.sh" "${PACKAGES[@]}" >"$WORK/apt-install.log" 2>&1 || {
        tail -n 30 "$WORK/apt-install.log" >&2
        die "package installation failed (log: $WORK/apt-install.log)"
    }
fi

for tool in x86_64-w64-mingw32-g++-posix cmake ninja wine python3 perl; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool not found after package install"
done
[[ -f /usr/share/unicode/UnicodeData.txt ]] || die "/usr/share/unicode/UnicodeData.txt missing (package unicode-data)"
[[ -f /usr/src/googletest/CMakeLists.txt ]] || die "/usr/src/googletest missing (package googletest)"

need_re2=1
need_gtest=1
if [[ $FORCE != 1 ]]; then
    if [[ -f $PREFIX/lib/libre2.a ]]; then need_re2=0; fi
    if [[ -f $PREFIX/lib/libgtest.a && -f $PREFIX/lib/libgmock.a ]]; then need_gtest=0; fi
fi

CMAKE_COMMON=(
    -G Ninja
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$PREFIX"
    -DCMAKE_INSTALL_LIBDIR=lib
    -DBUILD_SHARED_LIBS=OFF
    -DSCX_WIN_DEPS="$PREFIX"
    -DSCX_BUILDING_DEPS=ON
)

# ---------------------------------------------------------------------------
# 2. RE2 (static) from Debian's source package
# ---------------------------------------------------------------------------
have_deb_src_entry() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $f ]] && grep -Eqs '^[[:space:]]*deb-src[[:space:]]' "$f" && return 0
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] && grep -Eqis '^Types:.*\bdeb-src\b' "$f" && return 0
    done
    return 1
}

# Mirror URI of the existing Debian "main" entry (deb822 or one-line format).
debian_mirror() {
    local uri=""
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        uri=$(awk 'tolower($1)=="uris:" && $2 ~ /\/debian\/?$/ {print $2; exit}' \
              /etc/apt/sources.list.d/debian.sources)
    fi
    if [[ -z $uri ]]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
              awk '$1=="deb" { for (i=2;i<=NF;i++) if ($i ~ /^(https?|file|ftp):/) { if ($i ~ /\/debian\/?$/) { print $i; exit } break } }' || true)
    fi
    echo "${uri:-http://deb.debian.org/debian}"
}

have_re2_source() {
    local info
    info=$(apt-cache showsrc re2 2>/dev/null || true)
    [[ $info == *"Package: re2"* ]]
}

ensure_deb_src() {
    if have_re2_source; then
        return 0
    fi
    if ! have_deb_src_entry; then
        local codename mirror
        # shellcheck disable=SC1091
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
        mirror=$(debian_mirror)
        step "adding deb-src entry: $mirror $codename main"
        $SUDO tee /etc/apt/sources.list.d/scx-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: $mirror
Suites: $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    fi
    APT_UPDATED=0
    apt_update
    have_re2_source ||
        die "apt cannot find the source package re2 (check deb-src entries)"
}

build_re2() {
    local t0 srcroot src gen
    t0=$(date +%s)
    srcroot=$WORK/re2-source
    src=$(find "$srcroot" -mindepth 1 -maxdepth 1 -type d -name 're2-*' 2>/dev/null | head -n1 || true)
    if [[ -z $src || ! -f $src/CMakeLists.txt ]]; then
        ensure_deb_src
        step "RE2: apt-get source re2 -> $srcroot"
        rm -rf "$srcroot"
        mkdir -p "$srcroot"
        # _apt cannot write into root's directories; let it, to avoid the
        # "download is performed unsandboxed" warning.
        if id _apt >/dev/null 2>&1 && [[ -z $SUDO ]]; then chown _apt "$srcroot" 2>/dev/null || true; fi
        (cd "$srcroot" && apt-get source -qq re2 >/dev/null)
        src=$(find "$srcroot" -mindepth 1 -maxdepth 1 -type d -name 're2-*' | head -n1)
        [[ -n $src && -f $src/CMakeLists.txt ]] || die "apt-get source re2 produced no source tree"
    else
        step "RE2: using unpacked source $src"
    fi

    # Debian's tarball (+dfsg) lacks the generated tables. Regenerate them from
    # the Unicode Character Database shipped by unicode-data, the way Debian's
    # own build does (its debian-unicode-data.patch points unicode.py at
    # /usr/share/unicode); also drop the `six` import, which is only needed to
    # download the tables over https.
    sed -i \
        -e 's|^from six\.moves import urllib$|import urllib.request|' \
        -e 's|^_UNICODE_DIR = .*$|_UNICODE_DIR = "/usr/share/unicode"|' \
        "$src/re2/unicode.py"
    grep -q '^_UNICODE_DIR = "/usr/share/unicode"$' "$src/re2/unicode.py" ||
        die "could not point re2/unicode.py at /usr/share/unicode"
    local py=python3
    [[ -x /usr/bin/python3 ]] && py=/usr/bin/python3
    for gen in perl_groups unicode_groups unicode_casefold; do
        if [[ -s $src/re2/$gen.cc ]]; then
            continue
        fi
        step "RE2: generating re2/$gen.cc"
        if [[ $gen == perl_groups ]]; then
            (cd "$src/re2" && perl make_perl_groups.pl > "$gen.cc.tmp")
        else
            (cd "$src/re2" && "$py" "make_$gen.py" > "$gen.cc.tmp")
        fi
        [[ -s $src/re2/$gen.cc.tmp ]] || die "generator for $gen.cc produced nothing"
        mv "$src/re2/$gen.cc.tmp" "$src/re2/$gen.cc"
    done

    step "RE2: configure (mingw-w64, static, Release)"
    cmake_package RE2 re2 "$src" -DRE2_BUILD_TESTING=OFF
    [[ -f $PREFIX/lib/libre2.a ]] || die "RE2 install did not produce $PREFIX/lib/libre2.a"
    step "RE2: installed $PREFIX/lib/libre2.a ($(( $(date +%s) - t0 )) s)"
}

if [[ $need_re2 -eq 1 ]]; then
    build_re2
else
    step "RE2: already installed ($PREFIX/lib/libre2.a), skipping"
fi

# ---------------------------------------------------------------------------
# 3. GoogleTest + GoogleMock (static) from /usr/src/googletest
# ---------------------------------------------------------------------------
build_gtest() {
    local t0
    t0=$(date +%s)
    step "GoogleTest: configure /usr/src/googletest (gtest, gtest_main, gmock, gmock_main)"
    cmake_package GoogleTest gtest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    [[ -f $PREFIX/lib/libgtest.a ]] || die "GoogleTest install did not produce $PREFIX/lib/libgtest.a"
    step "GoogleTest: installed into $PREFIX/lib ($(( $(date +%s) - t0 )) s)"
}

if [[ $need_gtest -eq 1 ]]; then
    build_gtest
else
    step "GoogleTest: already installed ($PREFIX/lib/libgtest.a), skipping"
fi

# ---------------------------------------------------------------------------
# 4. Wine prefix (first start costs several seconds; do it once here)
# ---------------------------------------------------------------------------
if [[ ${SCX_SKIP_WINE_INIT:-0} != 1 ]]; then
    t0=$(date +%s)
    step "Wine: preparing prefix (${SCX_WINEPREFIX:-${WINEPREFIX:-default of scripts/wine-run}})"
    "$ROOT/scripts/wine-run" --init || die "Wine prefix initialisation failed"
    step "Wine: ready ($(( $(date +%s) - t0 )) s)"
fi

step "done in $(( $(date +%s) - T0 )) s. Configure with:"
printf '    cmake -S %s -B %s/build-win -G Ninja \\\n' "$ROOT" "$ROOT"
printf '          -DCMAKE_TOOLCHAIN_FILE=%s \\\n' "$TOOLCHAIN"
printf '          -DSCX_WIN_DEPS=%s\n' "$PREFIX"
