#!/bin/sh
# The console runner of the Windows build, under Wine against the test driver (scripts/wine-run),
# and that of the Linux build, against the virtual sensor, play each row of runs.table: both must
# give the same events in the same order (times aside) and the same exit code. The shipped example
# scenarios are played the same way.
#   compare-runs.sh LINUX_BUILD ARCH...     ARCH: x86_64 or i686; the arches run side by side
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
linux=$(cd "${1:?usage: compare-runs.sh LINUX_BUILD ARCH...}" && pwd)
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The Linux runner's records go to a folder of the check's own, not the home of whoever runs it.
export XDG_DATA_HOME="$work/data"

grep -v '^#' "$here/runs.table" | while read -r name directives; do
    if [ -n "$name" ]; then printf '%s\n' "$directives" | tr ';' '\n' >"$work/$name.scenario"; fi
done
# The examples that ship (sim/scenarios/), but those the Windows stand-ins cannot play, and those
# whose directives are a row's of the table: a Wine session each, to play that row again.
directives() {
    grep -v -e '^#' -e '^[[:space:]]*$' "$1" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//' || true
}
for example in "$root/sim/scenarios"/*.scenario; do
    grep -q '^# not under Wine' "$example" && continue
    played=
    for row in "$work"/*.scenario; do
        [ "$(directives "$row")" = "$(directives "$example")" ] && played=$(basename "$row" .scenario) && break
    done
    if [ -n "$played" ]; then
        echo "compare-runs: $(basename "$example") plays the row $played"
    else
        cp "$example" "$work/example-$(basename "$example")"
    fi
done

# play SIDE NAME COMMAND...: the command's output and exit code for the row.
play() {
    dir=$work/$1/$2
    shift 2
    mkdir -p "$dir"
    status=0
    "$@" --json >"$dir/out" 2>"$dir/err" </dev/null || status=$?
    echo "$status" >"$dir/status"
}

linux_row() {
    name=$1 socket=$work/$1.socket
    # The file is there before the sensor starts, so the wait below never reads a missing one.
    : >"$work/$name.sensor"
    "$linux/sim/virtual-sensor" --headless --socket "$socket" --scenario "$work/$name.scenario" >"$work/$name.sensor" 2>&1 &
    sensor=$!
    # Serving once it says so; a sensor that never does fails the row.
    tries=0
    until grep -q '^virtual-sensor: listening' "$work/$name.sensor" || [ $tries -ge 400 ]; do
        tries=$((tries + 1))
        sleep 0.05
    done
    VIRTUAL_SENSOR_SOCKET=$socket play linux "$name" "$linux/console/fingerprint-test"
    kill "$sensor" 2>/dev/null || true
    wait "$sensor" 2>/dev/null || true
}

windows_rows() {
    for scenario in "$work"/*.scenario; do
        play "$1" "$(basename "$scenario" .scenario)" "$root/scripts/wine-run" --arch "$1" --scenario "$scenario" fingerprint-test
    done
}

pids=
for arch in "$@"; do
    windows_rows "$arch" &
    pids="$pids $!"
done
for scenario in "$work"/*.scenario; do
    linux_row "$(basename "$scenario" .scenario)"
done
for pid in $pids; do
    wait "$pid"
done

events() {
    tr -d '\r' <"$1" | sed -e 's/,"t_ms":-\{0,1\}[0-9]*//g' -e 's/"t_ms":-\{0,1\}[0-9]*,\{0,1\}//g'
}

failures=0
for scenario in "$work"/*.scenario; do
    name=$(basename "$scenario" .scenario)
    events "$work/linux/$name/out" >"$work/linux/$name/events"
    for arch in "$@"; do
        dir=$work/$arch/$name
        events "$dir/out" >"$dir/events"
        if [ "$(cat "$dir/status")" = "$(cat "$work/linux/$name/status")" ] && [ -s "$dir/events" ] \
            && cmp -s "$dir/events" "$work/linux/$name/events"; then
            echo "ok - $arch $name (exit code $(cat "$dir/status"), $(wc -l <"$dir/events") events)"
        else
            failures=$((failures + 1))
            echo "FAIL - $arch $name: exit code $(cat "$dir/status"), on Linux $(cat "$work/linux/$name/status")"
            sed 's/^/    /' "$scenario"
            diff "$work/linux/$name/events" "$dir/events" | sed 's/^/    /' || true
            sed 's/^/    stderr: /' "$dir/err"
        fi
    done
done
[ "$failures" -eq 0 ] || { echo "compare-runs: $failures runs differ" >&2; exit 1; }
echo "compare-runs: every run alike"
