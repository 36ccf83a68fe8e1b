#!/usr/bin/env bash
# Starts the cross-built zeved.exe under Wine with the real Windows platform on
# a virtual X display, checks that its main window appears with its caption,
# and saves a screenshot of it.
#
#   tools/mingw/smoke-test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
caption='ぬゆ絵チャットのアニメデータを修正するツール'
shot=$build/zeved-window.png

export WINEPREFIX=$build/wineprefix
# The program writes its staging file beside itself: run a copy in a folder
# of its own, as a user who unzipped it would.
run=$build/smoke
rm -rf "$run" && mkdir -p "$run"
cp "$build/app/zeved.exe" "$run/"

xvfb-run -a -s '-screen 0 1024x768x24' bash -c '
    set -euo pipefail
    cd "$1"
    "$2/wine-run" ./zeved.exe &
    app=$!
    trap "kill $app 2>/dev/null; WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true" EXIT
    for _ in $(seq 120); do
        if window=$(xdotool search --name "$3" 2>/dev/null | head -1) && [ -n "$window" ]; then
            sleep 1   # let it paint once before the picture is taken
            import -window root "$4"
            echo "smoke test: window \"$3\" is shown (X window $window); screenshot: $4"
            exit 0
        fi
        kill -0 $app 2>/dev/null || { echo "smoke test: zeved.exe exited before showing its window" >&2; exit 1; }
        sleep 1
    done
    echo "smoke test: no window \"$3\" within 120 s" >&2
    exit 1
' smoke "$run" "$here" "$caption" "$shot"
