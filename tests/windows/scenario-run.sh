#!/bin/sh
# Runs a Windows program under Wine in a fresh prefix whose session plays the virtual sensor's
# default scenario: the test driver and the stand-in biometric service, set up by sensorsim-setup,
# which passes the program's exit status on.
#   scenario-run.sh PREFIX SETUP_EXE DRIVER_SYS SERVICE_EXE PROGRAM [ARGUMENT ...]
set -eu
prefix=$1 setup=$2 driver=$3 service=$4
shift 4
rm -rf "$prefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT
"$(dirname "$0")/../../cmake/wine-prefix" "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# QtTest reports to the debugger when no console is attached, unless told otherwise.
export WINEQT_FORCE_STDERR_LOGGING=1
unset DISPLAY
wine "$setup" "$(winepath -w "$driver")" "$(winepath -w "$service")" -- "$@"
