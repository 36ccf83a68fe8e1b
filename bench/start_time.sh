#!/usr/bin/env bash
# Times zeved's start against a bare Qt window, in turns, on a display of its
# own that has accessibility on as a desktop has it. See README.md.
#
#   bench/start_time.sh [--rounds N] [--build FOLDER]
#   bench/start_time.sh --instructions [--build FOLDER]
#   bench/start_time.sh [--build FOLDER] -- COMMAND [ARG...]
#
# The first form prints both programs' median time to their first painted
# window and the median of the pair-by-pair ratio. The second counts, under
# valgrind, the instructions each program runs until it hands its first frame
# to the window system: a figure the machine's load hardly moves, for
# telling a small change from the rounds' spread. The third runs COMMAND in
# the same surroundings instead (DISPLAY, the session bus and the state
# folder set; ZEVED, BARE_WINDOW and FIRST_PAINT name the programs), for
# another timer or a profiler.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build/default
rounds=21
instructions=no
command=()
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --instructions) instructions=yes; shift ;;
        --build) build=$2; shift 2 ;;
        --) shift; command=("$@"); break ;;
        *) sed -n '2,18p' "$0" >&2; exit 2 ;;
    esac
done

export ZEVED=$build/app/zeved
export BARE_WINDOW=$build/bench/bare_window
export FIRST_PAINT=$build/bench/first_paint
for program in "$ZEVED" "$BARE_WINDOW" "$FIRST_PAINT"; do
    if [ ! -x "$program" ]; then
        echo "missing $program: build the default preset first (first_paint needs libxcb-damage0-dev)" >&2
        exit 1
    fi
done
tools=(Xvfb dbus-run-session dbus-send /usr/libexec/at-spi-bus-launcher)
[ "$instructions" = no ] || tools+=(valgrind)
for tool in "${tools[@]}"; do
    if ! command -v "$tool" >/dev/null; then
        echo "missing $tool (Debian: xvfb, dbus, at-spi2-core, valgrind)" >&2
        exit 1
    fi
done

work=$(mktemp -d)
xvfb=
cleanup() {
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A display of its own, kept up between runs (-noreset): a server that resets
# when its last client leaves would make each run pay for the reset.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.05
done
export DISPLAY=:$(head -n1 "$work/display")
export XDG_RUNTIME_DIR=$work/runtime
export XDG_STATE_HOME=$work/state
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME"
# The user's state folder exists once a repair has run: a start looks into it.
mkdir -m 700 "$XDG_STATE_HOME/zeved"

inner() {
    set -euo pipefail
    # What the measured programs say goes where this script's own output goes;
    # the buses' chatter stays in bus.log.
    exec 2>&4
    # A desktop's accessibility bus, switched on: Qt then builds the
    # accessible tree of every window it shows.
    /usr/libexec/at-spi-bus-launcher >/dev/null 2>&1 &
    local launcher=$!
    for _ in $(seq 100); do
        dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus \
            org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled \
            variant:boolean:true >/dev/null 2>&1 && break
        sleep 0.05
    done
    if [ ${#command[@]} -gt 0 ]; then
        "${command[@]}"
    elif [ "$instructions" = yes ]; then
        count_instructions
    else
        pairs
    fi
    kill "$launcher" 2>/dev/null || true
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

pairs() {
    # One warm-up of each, then the two in turns, each round starting with
    # the other one.
    "$FIRST_PAINT" "$BARE_WINDOW" >/dev/null
    "$FIRST_PAINT" "$ZEVED" >/dev/null
    : >"$work/bare"
    : >"$work/zeved"
    : >"$work/ratio"
    for round in $(seq "$rounds"); do
        if [ $((round % 2)) -eq 1 ]; then
            bare=$("$FIRST_PAINT" "$BARE_WINDOW")
            zeved=$("$FIRST_PAINT" "$ZEVED")
        else
            zeved=$("$FIRST_PAINT" "$ZEVED")
            bare=$("$FIRST_PAINT" "$BARE_WINDOW")
        fi
        echo "$bare" >>"$work/bare"
        echo "$zeved" >>"$work/zeved"
        awk -v a="$zeved" -v b="$bare" 'BEGIN { print a / b }' >>"$work/ratio"
    done
    printf 'time to the first painted window, %s rounds, medians\n' "$rounds"
    printf '  bare Qt window   %7.1f ms\n' "$(median <"$work/bare")"
    printf '  zeved            %7.1f ms\n' "$(median <"$work/zeved")"
    printf '  zeved / bare     %7.3f   (median of the pair-by-pair ratios; target at most 1.1)\n' \
        "$(median <"$work/ratio")"
}

count_instructions() {
    local program name bare zeved
    printf 'instructions until the first frame is handed to the window system\n'
    for program in "$BARE_WINDOW" "$ZEVED"; do
        name=$(basename "$program")
        # Each call of the flush starts a new dump: the first one (.1) holds
        # everything before the first frame. The program never ends by
        # itself: it is stopped once that dump is whole (its last line,
        # "totals:", is written).
        rm -f "$work/$name.callgrind"*
        valgrind --tool=callgrind --callgrind-out-file="$work/$name.callgrind" \
            --dump-before='QBackingStore::flush*' "$program" >/dev/null 2>&1 &
        local valgrind_pid=$! waited=0
        until grep -qs '^totals:' "$work/$name.callgrind.1"; do
            if ! kill -0 "$valgrind_pid" 2>/dev/null || [ "$waited" -ge 1200 ]; then
                kill "$valgrind_pid" 2>/dev/null || true
                echo "$name: no frame was handed over under valgrind" >&2
                return 1
            fi
            sleep 0.1
            waited=$((waited + 1))
        done
        kill "$valgrind_pid" 2>/dev/null || true
        wait "$valgrind_pid" 2>/dev/null || true
        local count
        count=$(awk '/^summary:/ { print $2 }' "$work/$name.callgrind.1")
        printf '  %-16s %12s\n' "$name" "$count"
        if [ "$program" = "$BARE_WINDOW" ]; then bare=$count; else zeved=$count; fi
    done
    printf '  zeved / bare     %12.3f\n' "$(awk -v a="$zeved" -v b="$bare" 'BEGIN { print a / b }')"
}

export -f inner pairs median count_instructions
export work rounds instructions
# The command travels as arguments: an array cannot be exported.
exec 4>&2
dbus-run-session -- bash -c 'command=("$@"); inner' inner "${command[@]}" 2>"$work/bus.log"
