#!/bin/sh
# The device layer's Win32 backend under Wine, in a prefix of its own: the sensor search, then the
# service stop with no biometric service and with our minimal service registered as "WbioSrvc".
#   wine-check.sh PREFIX WINDOWSCHECK_EXE CHECKSERVICE_EXE
set -eu
prefix=$1 check=$2 service=$3

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

rm -rf "$prefix"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1
wineserver -w

# Wine ends its services, and starts them afresh, whenever its last program exits; one program
# kept alive holds every step below in a single session with one service manager.
mkfifo "$prefix/hold"
wine cmd.exe <"$prefix/hold" >/dev/null 2>&1 &
exec 3>"$prefix/hold"

run_phase() {
    wine "$check" "$1" >"$prefix/$1.out" || true
    out=$(tr -d '\r' <"$prefix/$1.out")
    printf '%s\n' "$out"
    case "$out" in
        *"windowscheck $1: passed") ;;
        *) echo "wine-check: phase '$1' did not pass" >&2; exit 1 ;;
    esac
}

run_phase device
run_phase service-absent
wine sc.exe create WbioSrvc binPath= "$(winepath -w "$service")" >/dev/null
run_phase service-installed

# The kept program does not end with its input; ending the session also ends anything that would
# otherwise hold the caller's output open.
exec 3>&-
wineserver -k
wait
