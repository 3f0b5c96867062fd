#!/bin/sh
# The device layer's Win32 backend under Wine, in the prefix of its own that WINEPREFIX names
# (cmake/wine-private-prefix): the sensor search, the service stop with no biometric service and
# with the stand-in registered as "WbioSrvc", then the driver transactions against the test
# driver playing a scenario.
#   wine-check.sh WINEARCH WINDOWSCHECK_EXE SERVICE_EXE SETUP_EXE DRIVER_SYS SCENARIO
set -eu
arch=$1 check=$2 service=$3 setup=$4 driver=$5 scenario=$6
prefix=${WINEPREFIX:?wine-check.sh runs in a prefix of its own (cmake/wine-private-prefix)}

export WINEARCH="$arch" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# Wine ends its services, and starts them afresh, whenever its last program exits; one program
# kept alive holds every step below in a single session with one service manager.
mkfifo "$prefix/hold"
wine cmd.exe <"$prefix/hold" >/dev/null 2>&1 &
exec 3>"$prefix/hold"

# run_phase PHASE [PROGRAM ARGS...]: windowscheck PHASE, run by PROGRAM when one is given.
run_phase() {
    phase=$1
    shift
    wine "$@" "$(winepath -w "$check")" "$phase" >"$prefix/$phase.out" || true
    out=$(tr -d '\r' <"$prefix/$phase.out")
    printf '%s\n' "$out"
    case "$out" in
        *"windowscheck $phase: passed") ;;
        *) echo "wine-check: phase '$phase' did not pass" >&2; exit 1 ;;
    esac
}

run_phase device
run_phase service-absent
wine sc.exe create WbioSrvc binPath= "$(winepath -w "$service")" >/dev/null
run_phase service-installed
run_phase driver "$setup" "$(winepath -w "$driver")" "$(winepath -w "$service")" \
    --scenario "$(winepath -w "$scenario")" --

# The kept program does not end with its input; ending the session also ends anything that would
# otherwise hold the caller's output open.
exec 3>&-
wineserver -k
wait
