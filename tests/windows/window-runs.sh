#!/bin/sh
# The window program of the Windows build under Wine (scripts/wine-run) on a virtual X display of
# its own: a passing run ticks every row and shows a green "Pass", a failing one a red "Fail"
# (both photographed into DOCS as window-wine-pass.png and window-wine-fail.png), and closing the window
# during a run ends the program with exit code 0 within a second.
#   window-runs.sh ARCH DOCS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
arch=${1:?usage: window-runs.sh ARCH DOCS}
docs=$(cd "${2:?usage: window-runs.sh ARCH DOCS}" && pwd)
work=$(mktemp -d)

# Whatever stops the script (a full disk under a screenshot, say) is said, with the step it was at
# and the last error of a tool whose errors the polling hides.
step="starting the display"
finished=
said_why() {
    status=$?
    if [ "$status" -ne 0 ] && [ -z "$finished" ]; then
        echo "window-runs: $arch: stopped while $step (exit status $status)" >&2
        [ -s "$work/tool.err" ] && sed 's/^/    /' "$work/tool.err" >&2
    fi
    rm -rf "$work"
}
Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; said_why' EXIT
tries=0
until [ -s "$work/display" ] || [ $tries -ge 200 ]; do
    tries=$((tries + 1))
    sleep 0.05
done
export DISPLAY=":$(cat "$work/display")"
# A window manager, as on a desktop: Wine waits for one to confirm that a window is gone.
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill $wm $xvfb 2>/dev/null || true; said_why' EXIT
case $arch in
x86_64) prefix=${WINE_RUN_PREFIX:-$root/build-win64/wine-run-prefix} ;;
*) prefix=${WINE_RUN_PREFIX:-$root/build-win32/wine-run-prefix} ;;
esac

# The colours the window paints in: the tick picture and the verdicts.
GREEN='#3DBE06' RED='#D61313' ROW='#C8C8C8'
shoot() {
    import -window "$window" "$work/shot.png" 2>"$work/tool.err"
}
# How many pixels of the colour the last shot shows.
pixels() {
    convert "$work/shot.png" -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:int(mean*w*h+0.5)]' info:
}
# The ticks in the last shot: patches of the tick's green the size of its picture.
ticks() {
    convert "$work/shot.png" -fill black +opaque "$GREEN" -fill white -opaque "$GREEN" \
        -define connected-components:verbose=true -define connected-components:area-threshold=400 \
        -connected-components 8 null: |
        awk '$NF == "srgb(255,255,255)" { split($2, g, /[x+]/); if (g[1] >= 35 && g[1] <= 45 && g[2] >= 35 && g[2] <= 45) n++ } END { print n + 0 }'
}
# shows COLOUR LEAST / ticked N: whether a new shot shows that much of the colour / N ticks.
shows() { shoot && [ "$(pixels "$1")" -ge "$2" ]; }
ticked() { shoot && [ "$(ticks)" -eq "$1" ]; }
# Screenshots take a while under load, so a step's passing may be seen only after the next one's.
# A run under way: at least one row ticked, not yet all six.
under_way() { shoot && n=$(ticks) && [ "$n" -ge 1 ] && [ "$n" -le 5 ]; }
# await CONDITION...: polls the window until the condition holds (bounded).
await() {
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -lt 300 ] || { echo "FAIL - $name: the window never came to: $*" >&2; return 1; }
        sleep 0.2
    done
}

# The program's window, once it shows its rows. Looked up afresh each time: a window of that name
# may come and go while the program starts.
window_up() {
    window=$(xdotool search --onlyvisible --name '^VeltranoFingerprintTest' 2>/dev/null | tail -1)
    [ -n "$window" ] && shows "$ROW" 10000
}

# start NAME SCENARIO-LINES: the program playing the scenario, its window up, the run started.
start() {
    name=$1
    step="running '$name'"
    printf '%s\n' "$2" >"$work/$name.scenario"
    "$root/scripts/wine-run" --arch "$arch" --scenario "$work/$name.scenario" VeltranoFingerprintTest \
        >"$work/$name.log" 2>&1 &
    app=$!
    await window_up
    xdotool mousemove --window "$window" 585 492 click 1 # the start button
}

# The Windows program's own process (of our prefix's session), not the wine-run around it.
program_pid() {
    for pid in $(pgrep -f '^[^ ]*VeltranoFingerprintTest\.exe'); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
            echo "$pid"
            return
        fi
    done
}

# close: as an operator closes it. Sets status (the exit code) and elapsed_ms, the time from the
# close until the program's process is gone (bounded by the wait for wine-run).
close() {
    pid=$(program_pid)
    begun=$(date +%s%N)
    xdotool windowactivate --sync "$window" key alt+F4
    # Ended once a zombie: Wine's parent process reaps it only when it ends itself.
    while [ -n "$pid" ] && kill -0 "$app" 2>/dev/null; do
        case $(ps -o stat= -p "$pid") in
        Z* | "") break ;;
        esac
        sleep 0.01
    done
    elapsed_ms=$((($(date +%s%N) - begun) / 1000000))
    status=0
    wait "$app" || status=$?
    step="after closing '$name'"
}

failures=0
check() {
    if [ "$1" = yes ]; then echo "ok - $2"; else echo "FAIL - $2"; failures=$((failures + 1)); fi
}
holds() { if "$@"; then echo yes; else echo no; fi; }

start pass ''
await ticked 6
sleep 0.5 # the verdict and the last repaint of the log pane
shoot
cp "$work/shot.png" "$docs/window-wine-pass.png"
check "$(holds [ "$(pixels "$GREEN")" -ge $((6 * 783 + 1500)) ])" "$arch: a passing run ticks all six rows and shows a green verdict"
check "$(holds [ "$(pixels "$RED")" -eq 0 ])" "$arch: ... and no red"
close
check "$(holds [ "$status" -eq 0 ])" "$arch: the window closed after the run ends the program with 0 ($status, ${elapsed_ms} ms)"

start fail 'reply 103 -1'
await shows "$RED" 3000
sleep 0.5
shoot
cp "$work/shot.png" "$docs/window-wine-fail.png"
check "$(holds [ "$(ticks)" -eq 3 ])" "$arch: a run failing at the interrupt test ticks the three rows before it, shows red"
close
check "$(holds [ "$status" -eq 0 ])" "$arch: ... and ends with 0 when closed ($status, ${elapsed_ms} ms)"

# Every driver call takes a while, so the close comes in the middle of the run.
start closed 'latency all 300'
await under_way
close
check "$(holds test "$status" -eq 0 -a "$elapsed_ms" -lt 1000)" \
    "$arch: closing the window during a run ends the program with 0 within a second ($status, ${elapsed_ms} ms)"

finished=yes
[ "$failures" -eq 0 ] || { echo "window-runs: $failures checks failed" >&2; exit 1; }
echo "window-runs: passed"
