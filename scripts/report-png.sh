#!/usr/bin/env bash
# Makes docs/report.png, the README's picture of `scxseries report`: the
# examples refined by the SHELXL stand-in, their page rendered by headless
# Chromium at a desktop width, cut below the last line. The stand-in is made
# to fail for one dataset, so that the picture shows how a failure is marked.
# Also prints the page to build/report-example.pdf to look at the A4 print.
#   scripts/report-png.sh            (needs build/ with -DSCX_TESTS=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/tests/fakebin/shelxl ] || scripts/build.sh build -DSCX_TESTS=ON
repo=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r examples "$work/CuPz"
(cd "$work" &&
    FAKE_SHELXL_EXIT=1 FAKE_SHELXL_EXIT_FOR=CuPz_160K \
    PATH=$repo/build/tests/fakebin:$PATH "$repo/build/scxbatch" shelx \
        -r CuPz/start.res -d CuPz 2>/dev/null &&
    /usr/bin/python3 "$repo/tools/scxseries" report -d CuPz -r '_(\d+)K$')
page=$work/CuPz/scxseries-report.html

# Without these flags Chromium waits for a network that may not be there;
# as root it needs --no-sandbox.
chromium() {
    local profile
    profile=$(mktemp -d "$work/profile.XXXXXX")
    timeout 180 /usr/bin/chromium --headless --no-sandbox --disable-gpu \
        --disable-quic --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --hide-scrollbars \
        --user-data-dir="$profile" "$@" >/dev/null 2>&1
}
chromium --window-size=1200,9000 --screenshot="$work/page.png" "file://$page"
chromium --no-pdf-header-footer --print-to-pdf="$repo/build/report-example.pdf" \
    "file://$page"
/usr/bin/python3 - "$work/page.png" docs/report.png <<'EOF'
import sys
from PIL import Image, ImageChops
shot = Image.open(sys.argv[1]).convert("RGB")
white = Image.new("RGB", shot.size, (255, 255, 255))
box = ImageChops.difference(shot, white).getbbox()
page = shot.crop((0, 0, shot.size[0], min(shot.size[1], box[3] + 24)))
page.quantize(colors=256, method=Image.Quantize.MEDIANCUT).save(
    sys.argv[2], optimize=True)
EOF
echo "docs/report.png and build/report-example.pdf written"
