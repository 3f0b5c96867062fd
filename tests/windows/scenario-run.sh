#!/bin/sh
# Runs a Windows program under Wine, in the prefix of its own that WINEPREFIX names
# (cmake/wine-private-prefix), in a session that plays the virtual sensor's default scenario: the
# test driver and the stand-in biometric service, set up by sensorsim-setup, which passes the
# program's exit status on.
#   scenario-run.sh SETUP_EXE DRIVER_SYS SERVICE_EXE PROGRAM [ARGUMENT ...]
set -eu
setup=$1 driver=$2 service=$3
shift 3
: "${WINEPREFIX:?scenario-run.sh runs in a prefix of its own (cmake/wine-private-prefix)}"
# QtTest reports to the debugger when no console is attached, unless told otherwise.
export WINEQT_FORCE_STDERR_LOGGING=1
unset DISPLAY
wine "$setup" "$(winepath -w "$driver")" "$(winepath -w "$service")" -- "$@"
