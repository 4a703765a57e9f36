#!/usr/bin/env bash
# Builds the release packages and tests the Debian one on this machine:
#
#   build-pkg/scxbatch_<version>-1_<arch>.deb           (Linux, CPack DEB)
#   build-win-release/scxbatch-<version>-windows-x64.zip (Windows, CPack ZIP)
#
# The .deb is installed with dpkg -i, `scxbatch cell` runs on examples/,
# `scxseries refinements` on a tree of real SHELXL results, `man -w` must find
# both manual pages, and the package is removed again. Run as root on
# Debian 12; installs what is missing.
# Environment: SCX_SKIP_WINDOWS=1 leaves the zip out; SCX_SKIP_INSTALL_TEST=1
# leaves out the installation test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh

# dpkg-shlibdeps (dpkg-dev) finds the package's dependencies, groff checks the
# manual page, man-db's man finds it once installed, file tells binaries apart.
scripts/install-packages.sh dpkg-dev groff man-db file

fail() { echo "package.sh: $*" >&2; exit 1; }
version=$(sed -n 's/^project(scxbatch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

echo "== manual pages: groff -ww -man"
for page in docs/scxbatch.1 docs/scxseries.1; do
    warnings=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page gives warnings:"$'\n'"$warnings"
done

echo "== Linux: build and .deb"
scripts/build.sh build-pkg -DSCX_TESTS=OFF
rm -f build-pkg/scxbatch_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/scxbatch_"$version"-1_*.deb)
dpkg-deb --field "$deb"
dpkg-deb --contents "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libre2* ]] || fail "$deb: no dependency on RE2's library (Depends: $depends)"
for p in python3 python3-numpy python3-scipy python3-matplotlib python3-gemmi; do
    [[ ", $depends," == *", $p,"* ]] || fail "$deb: no dependency on $p (Depends: $depends)"
done

if [ "${SCX_SKIP_WINDOWS:-}" != 1 ]; then
    echo "== Windows: build and .zip"
    zip=$(scripts/windows-release.sh | tail -n 1)
    check=build-win-release/zip-check
    rm -rf "$check" && mkdir -p "$check"
    (cd "$check" && cmake -E tar xf "$root/$zip")
    top=$check/scxbatch-$version-windows-x64
    for f in scxbatch.exe README.txt LICENSE.txt scxseries.cmd; do [ -f "$top/$f" ] || fail "$zip lacks $f"; done
    for f in tools/scxseries/*.py; do
        cmp -s "$f" "$top/scxseries/${f##*/}" || fail "$zip lacks $f or holds another one"
    done
    [ "$(cat "$top/scxseries/_version.py")" = "VERSION = \"$version\"" ] || fail "$zip: scxseries is not version $version"
    file "$top"/*
    [[ $(file "$top/scxbatch.exe") == *"PE32+ executable"* ]] || fail "scxbatch.exe is no 64-bit Windows program"
    dlls=$(x86_64-w64-mingw32-objdump -p "$top/scxbatch.exe" | sed -n 's/.*DLL Name: //p')
    others=$(printf '%s\n' "$dlls" | grep -viE '^(KERNEL32|msvcrt|ADVAPI32|SHELL32|USER32|api-ms-win-.*)\.dll$' || true)
    [ -z "$others" ] || fail "scxbatch.exe needs DLLs beyond Windows' own: $others"
    for f in README.txt LICENSE.txt; do
        [ "$(grep -c $'\r$' "$top/$f")" = "$(wc -l < "$top/$f")" ] || fail "$f has lines without CR LF"
    done
    echo "$zip"
fi

if [ "${SCX_SKIP_INSTALL_TEST:-}" != 1 ]; then
    echo "== installation test: dpkg -i, scxbatch cell, scxseries refinements, man -w, dpkg -r"
    [ "$(id -u)" -eq 0 ] || fail "the installation test needs root (or SCX_SKIP_INSTALL_TEST=1)"
    if dpkg-query -W -f='${Status}' scxbatch 2>/dev/null | grep -q "install ok installed"; then
        fail "scxbatch is installed already; remove it first (dpkg -r scxbatch)"
    fi
    dpkg -i "$deb"
    trap 'dpkg -r scxbatch >/dev/null 2>&1 || true' EXIT
    [ "$(command -v scxbatch)" = /usr/bin/scxbatch ] || fail "scxbatch is not /usr/bin/scxbatch after dpkg -i"
    want=$(build-pkg/scxbatch cell -d examples 2>/dev/null)
    got=$(cd / && scxbatch cell -d "$root/examples" 2>/dev/null)
    [ "$got" = "$want" ] || fail "the installed scxbatch writes another cell table"
    [ "$(printf '%s\n' "$got" | wc -l)" -eq 8 ] || fail "cell table without its 7 example rows"
    printf '%s\n' "$got"
    # scxseries from the package, on every real SHELXL result in a tree of
    # its own, must print what it prints in the source tree.
    [ "$(command -v scxseries)" = /usr/bin/scxseries ] || fail "scxseries is not /usr/bin/scxseries after dpkg -i"
    results=$(mktemp -d)
    trap 'dpkg -r scxbatch >/dev/null 2>&1 || true; rm -rf "$results"' EXIT
    for res in tests/data/realdata/shelxl/*.res; do
        name=$(basename "$res" .res)
        work=$results/$name/struct/tmp
        mkdir -p "$work"
        touch -d '2020-01-01' "$work/$name.ins"
        cp "${res%.res}".* "$work/"
    done
    # Exit status 1 says that a result carries a flag, as real ones do: the
    # table and the status must be the same, and the status 0 or 1.
    want=$(/usr/bin/python3 -B tools/scxseries refinements -d "$results"; echo "exit status $?")
    got=$(cd / && scxseries refinements -d "$results"; echo "exit status $?")
    [[ $want == *"exit status "[01] ]] || fail "scxseries refinements in the source tree fails: ${want##*$'\n'}"
    [ "$got" = "$want" ] || fail "the installed scxseries refinements writes another table"
    [ "$(printf '%s\n' "$got" | grep -c ' ok ')" -eq 9 ] || fail "refinement table without its 9 ok rows"
    printf '%s\n' "$got"
    # One version: the project's, in the package's name and in both tools.
    [ "$(dpkg-deb --field "$deb" Version)" = "$version-1" ] || fail "$deb is not version $version-1"
    [ "$(scxbatch --version 2>/dev/null)" = "scxbatch $version" ] || fail "scxbatch --version is not $version"
    [ "$(scxseries --version)" = "scxseries $version" ] || fail "scxseries --version is not $version"
    for cmd in scxbatch scxseries; do
        page=$(man -w $cmd) || fail "man -w $cmd finds no page"
        echo "man -w $cmd: $page"
        text=$(MANWIDTH=80 man $cmd 2>/dev/null)
        [[ $text == *"EXIT STATUS"* ]] || fail "man $cmd shows no page"
    done
    dpkg -r scxbatch
    trap 'rm -rf "$results"' EXIT
    for f in /usr/bin/scxbatch /usr/bin/scxseries /usr/share/scxbatch; do
        [ ! -e $f ] || fail "$f is left after dpkg -r"
    done
    for cmd in scxbatch scxseries; do
        ! man -w $cmd >/dev/null 2>&1 || fail "the manual page of $cmd is left after dpkg -r"
    done
    echo "== installed, ran, found the manual pages, removed"
fi
echo "$deb"
