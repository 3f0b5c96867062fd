#!/bin/sh
# The real program under Wine on a virtual X display of its own: its window comes up with the
# title and an 800 x 600 client area at 96 dpi, Start Test runs to the verdict (with no sensor
# under Wine, "Fail" at once: the biometric service is absent), and closing the window ends the
# process with exit code 0. The window as it shows the verdict is saved as SCREENSHOT. Runs in the
# prefix of its own that WINEPREFIX names (cmake/wine-private-prefix).
#   window-check.sh PROGRAM TITLE FORM SCREENSHOT
set -eu
if [ -z "${WINDOW_CHECK_DISPLAY:-}" ]; then
    export WINDOW_CHECK_DISPLAY=1
    exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" sh "$0" "$@"
fi
program=$1 title=$2 form=$3 screenshot=$4
: "${WINEPREFIX:?window-check.sh runs in a prefix of its own (cmake/wine-private-prefix)}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

fail() {
    echo "window-check: $*" >&2
    exit 1
}

# A widget's rectangle in the form: x y width height.
geometry() {
    for field in x y width height; do
        xmllint --xpath "string(//widget[@name='$1']/property[@name='geometry']/rect/$field)" "$form"
        printf ' '
    done
}

# Waits up to $1 tenths of a second for the command after it to succeed.
within() {
    tenths=$1
    shift
    while ! "$@"; do
        [ "$tenths" -gt 0 ] || return 1
        tenths=$((tenths - 1))
        sleep 0.1
    done
}

# The share of the verdict label's pixels in the colour of a failed run. The red ones are marked
# in a colour of their own first: a window not yet painted on a busy machine is black, and black
# must not count.
verdict_red() {
    set -- $(geometry label)
    import -window "$window" -crop "$3x$4+$1+$2" +repage "$work/verdict.png"
    convert "$work/verdict.png" -fuzz 15% -fill '#00FF00' -opaque "rgb(214,19,19)" \
        -fuzz 0 -fill black +opaque '#00FF00' -fill white -opaque '#00FF00' -format '%[fx:mean]' info:
}
verdict_shown() {
    [ "$(verdict_red | awk '{print ($1 > 0.02)}')" = 1 ]
}

wine "$program" >"$work/program.out" 2>&1 &
pid=$!

within 600 xdotool search --name "^$title\$" >"$work/window" || fail "no window titled '$title'"
window=$(head -n 1 "$work/window")
size=$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')
[ "$size" = 800x600 ] || fail "client area is $size, not 800x600"
echo "window-check: '$title', client area $size"

verdict_shown && fail "a verdict shows before any run"
set -- $(geometry startBtn)
xdotool mousemove --window "$window" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
within 300 verdict_shown || fail "no verdict after Start Test"
echo "window-check: Start Test ran to the verdict"
import -window "$window" "$screenshot"

# Alt+F4 goes to the window that has the focus, which a click gives it (no window manager here).
set -- $(geometry label)
xdotool mousemove --window "$window" "$1" "$2" click 1 key alt+F4
within 300 sh -c "! kill -0 $pid 2>/dev/null" || fail "the program still runs after its window was closed"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || { cat "$work/program.out" >&2; fail "the program ended with $status"; }
echo "window-check: closing the window ended the program with 0"
