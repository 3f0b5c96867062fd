#!/bin/sh
# The console runner's text on a console, under Wine in the prefix of its own that WINEPREFIX
# names: a run is kept with a serial of letters the console's code page has and of letters it
# lacks, then history (stdout), its JSON (stdout) and a usage error (stderr) are written to a
# console and must show that serial as it is. Wine gives a program started on a terminal a
# console of that terminal, drawn with escape sequences; script(1) is the terminal here.
#   console-text.sh SETUP_EXE DRIVER_SYS SERVICE_EXE RUNNER_EXE
set -eu
setup=$1 driver=$2 service=$3 runner=$4
here=$(cd "$(dirname "$0")" && pwd)
: "${WINEPREFIX:?console-text.sh runs in a prefix of its own (cmake/wine-private-prefix)}"
unset DISPLAY
# The terminal's characters, which the console is drawn in.
export LC_ALL=C.UTF-8
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

serial="SN-Ärger-序列-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
sh "$here/scenario-run.sh" "$setup" "$driver" "$service" "$runner" --serial "$serial" --operator Zoë >/dev/null 2>&1

fails=0
# What a console showed of the command, its drawing's escape sequences taken out.
on_console() {
    printf '%s\n' "$1" >"$scratch/command"
    script -qec "sh $scratch/command" /dev/null </dev/null >"$scratch/shown" 2>&1 || true
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$scratch/shown" | tr -d '\r\n'
}
check() {
    if on_console "$2" | grep -qF -- "$serial"; then
        echo "ok - $1"
    else
        echo "not ok - $1: the console showed:"
        on_console "$2" | fold -w 80 | sed 's/^/#   /'
        fails=$((fails + 1))
    fi
}
check "history on stdout" "wine '$runner' history --serial '$serial' 2>/dev/null"
check "history as JSON on stdout" "wine '$runner' history --serial '$serial' --json 2>/dev/null"
check "a usage error on stderr" "wine '$runner' --serial '$serial' --serial-pattern '[A-Z]+' >/dev/null"
exit $fails
