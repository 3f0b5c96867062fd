#!/bin/sh
# The programs of an installed tree, run as a station runs them: the installed console runner
# against the installed virtual sensor must pass, both report the build's version, and the
# runner's serve finds the live view's program of the same tree.
#   run-installed.sh BINDIR VERSION
set -eu
bindir=$1
version=$2

for program in VeltranoFingerprintTest fingerprint-test virtual-sensor; do
    [ -x "$bindir/$program" ] || { echo "not installed: $bindir/$program" >&2; exit 1; }
done
"$bindir/fingerprint-test" --version | grep -qx "fingerprint-test $version" || {
    echo "fingerprint-test --version does not say $version" >&2
    exit 1
}
# serve becomes the live view's program, which the tree carries under libexec.
"$bindir/fingerprint-test" serve --help | grep -q '^Usage: fingerprint-test serve ' || {
    echo "fingerprint-test serve does not start the installed live view's program" >&2
    exit 1
}

work=$(mktemp -d)
sensor_pid=""
cleanup() {
    [ -n "$sensor_pid" ] && kill "$sensor_pid" 2>/dev/null && wait "$sensor_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The virtual clock makes the run's pauses and finger wait cost nothing.
printf 'clock virtual\nlatency all 1\n' >"$work/scenario"
mkfifo "$work/sensor.out"
"$bindir/virtual-sensor" --headless --socket "$work/run/socket" --scenario "$work/scenario" >"$work/sensor.out" &
sensor_pid=$!
# It says so once it serves the socket.
timeout 10 grep -q "listening on" <"$work/sensor.out" || {
    echo "the installed virtual sensor did not start" >&2
    exit 1
}

status=0
# The records go to the per-user data folder, here a folder of the check's own.
export XDG_DATA_HOME="$work/data"
VIRTUAL_SENSOR_SOCKET="$work/run/socket" timeout 60 "$bindir/fingerprint-test" --serial INSTALLED-1 >"$work/run.out" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! tail -n 1 "$work/run.out" | grep -q '^Pass'; then
    cat "$work/run.out" >&2
    echo "the installed runner did not pass against the installed virtual sensor (exit $status)" >&2
    exit 1
fi
"$bindir/fingerprint-test" history --json >"$work/history.out" 2>&1 &&
    grep -q '"serial":"INSTALLED-1".*"verdict":"pass"' "$work/history.out" &&
    [ -f "$work/data/Veltrano/fingerprint-test/records.db" ] || {
    cat "$work/history.out" >&2
    echo "the installed runner's record of its run is not in its default place" >&2
    exit 1
}
echo "installed tree in $bindir: $(tail -n 1 "$work/run.out")"
