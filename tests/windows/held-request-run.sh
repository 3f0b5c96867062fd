#!/bin/sh
# A request the test driver keeps (held-request.scenario), through the console runner under Wine:
# the driver version step fails once the transaction's bound of 10 s has passed, the runner says
# that the driver did not answer in time, the run ends there, and the driver saw its request
# cancelled.
#   held-request-run.sh ARCH
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
arch=${1:?usage: held-request-run.sh ARCH}
case $arch in
x86_64) build=$root/build-win64 ;;
*) build=$root/build-win32 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
"$root/scripts/wine-run" --arch "$arch" --scenario "$here/held-request.scenario" fingerprint-test --json \
    >"$work/out" 2>&1 </dev/null || status=$?
at() {
    tr -d '\r' <"$work/out" | sed -n "s/.*\"cmd\":$1,\"status\":$2,\"t_ms\":\([0-9]*\).*/\1/p"
}
asked=$(at 101 1) failed=$(at 101 3) ended=$(at 99 3)
why=$(tr -d '\r' <"$work/out" | grep -c '^{"event":"failure","cmd":101,"reason":"driver-timed-out",' || true)
cancelled=$(WINEPREFIX=${WINE_RUN_PREFIX:-$build/wine-run-prefix} WINEDEBUG=-all \
    wine reg query 'HKLM\System\CurrentControlSet\Services\SensorSim\Parameters' /v Cancelled 2>/dev/null |
    tr -d '\r' | awk '$1 == "Cancelled" { print $3 }')
WINEPREFIX=${WINE_RUN_PREFIX:-$build/wine-run-prefix} wineserver -k 2>/dev/null || true

if [ "$status" -eq 1 ] && [ -n "$asked" ] && [ -n "$failed" ] && [ -n "$ended" ] \
    && [ $((failed - asked)) -ge 10000 ] && [ $((failed - asked)) -lt 12000 ] && [ "$cancelled" = 0x1 ] \
    && [ "$why" = 1 ]; then
    echo "ok - $arch: the kept request failed its step after $((failed - asked)) ms, out of time; the driver saw it cancelled"
else
    echo "FAIL - $arch: exit code $status, step 101 from $asked to $failed ms, cancellations seen by the driver: $cancelled, reasons given: $why"
    sed 's/^/    /' "$work/out"
    exit 1
fi
