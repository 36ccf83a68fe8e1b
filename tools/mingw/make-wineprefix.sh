#!/usr/bin/env bash
# Creates the Wine prefix that runs the cross-built program and its tests, set
# up like a Japanese desktop: the designed face "ＭＳ Ｐゴシック" is stood in
# for by IPAPGothic, which has its glyph widths (Wine finds the IPA fonts
# through fontconfig). Made in a side folder and renamed into place when
# complete, so an interrupted run leaves no half-made prefix.
#
#   tools/mingw/make-wineprefix.sh PREFIX
set -euo pipefail
prefix=$1
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$prefix/.complete" ] && exit 0

rm -rf "$prefix" "$prefix.partial"
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX=$prefix.partial
echo "Creating the Wine prefix $prefix"
xvfb-run -a "$here/wine-run" wineboot --init >/dev/null 2>&1
substitutes='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
for face in 'ＭＳ Ｐゴシック' 'MS PGothic'; do
    "$here/wine-run" reg add "$substitutes" /v "$face" /d IPAPGothic /f >/dev/null 2>&1
done
/usr/lib/wine/wineserver -w
touch "$WINEPREFIX/.complete"
mv "$WINEPREFIX" "$prefix"
