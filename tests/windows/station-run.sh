#!/bin/sh
# A Windows station set up once for every account: the console runner under Wine, in the prefix of
# its own that WINEPREFIX names, against the test driver. Two profiles (anna's and ben's data
# folders, as the registry gives each account its own) keep their runs in the one file in
# ProgramData; the runs anna kept in her own folder before are added to it at her first run there;
# the station's settings file in ProgramData names the station and another records file, and
# `settings` says so; a value QSettings would garble is refused before any test.
#   station-run.sh SETUP_EXE DRIVER_SYS SERVICE_EXE RUNNER_EXE
set -eu
setup=$1 driver=$2 service=$3 runner=$4
here=$(cd "$(dirname "$0")" && pwd) run=station-run.sh
. "$here/wine-run-opening.sh"
unset FINGERPRINT_TEST_SETTINGS FINGERPRINT_TEST_DB FINGERPRINT_TEST_STATION
station=$WINEPREFIX/drive_c/ProgramData/Veltrano/fingerprint-test
# The account whose profile the next programs see: its own local data folder.
profile() {
    wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
        /v 'Local AppData' /t REG_EXPAND_SZ /d "C:\\users\\$1\\AppData\\Local" /f >/dev/null 2>&1
    wineserver -w
    mkdir -p "$WINEPREFIX/drive_c/users/$1/AppData/Local"
}
run() {
    sh "$here/scenario-run.sh" "$setup" "$driver" "$service" "$runner" "$@"
}
# The attempt of each run of the serial in the records, oldest first.
attempts() {
    wine "$runner" history --serial "$1" --json 2>/dev/null | tr -d '\r' |
        sed -n 's/.*"attempt":\([0-9]*\).*/\1/p' | sort | tr '\n' ' '
}

# Before the station's file: anna kept a run in her own folder.
profile anna
own='C:\users\anna\AppData\Local\Veltrano\fingerprint-test\records.db'
mkdir -p "$WINEPREFIX/drive_c/users/anna/AppData/Local/Veltrano/fingerprint-test"
status=0
run --serial SN-W1 --db "$own" >"$WINEPREFIX/own.out" 2>"$WINEPREFIX/own.err" || status=$?
check "anna's own run passes" "$status" 0

status=0
run --serial SN-W1 >"$WINEPREFIX/anna.out" 2>"$WINEPREFIX/anna.err" || status=$?
check "anna's run on the station's file passes" "$status" 0
check "the station's file is in ProgramData" "$([ -f "$station/records.db" ] && echo there)" there
check "her own run is said to be added" \
    "$(tr -d '\r' <"$WINEPREFIX/anna.err" | grep -c "1 run(s) this account kept in C:\\\\users\\\\anna\\\\AppData\\\\Local\\\\Veltrano\\\\fingerprint-test\\\\records.db added to the station's records, C:\\\\ProgramData\\\\Veltrano\\\\fingerprint-test\\\\records.db" || true)" 1

# ben's profile: his own folder, with a run of another unit in it.
profile ben
mkdir -p "$WINEPREFIX/drive_c/users/ben/AppData/Local/Veltrano/fingerprint-test"
run --serial SN-B1 --db 'C:\users\ben\AppData\Local\Veltrano\fingerprint-test\records.db' >/dev/null 2>&1 || true
status=0
run --serial SN-W1 >"$WINEPREFIX/ben.out" 2>"$WINEPREFIX/ben.err" || status=$?
check "ben's run passes" "$status" 0
check "his own run is added, from his own folder" \
    "$(tr -d '\r' <"$WINEPREFIX/ben.err" | grep -c '1 run(s) this account kept in C:\\users\\ben\\' || true)" 1
check "and anna's not again" "$(grep -c 'anna' "$WINEPREFIX/ben.err" || true)" 0
check "one file holds both accounts' runs" "$(attempts SN-W1)" "1 2 3 "

# The station's settings file names the station and another file; backslashes doubled.
printf '[General]\r\nstation=ST-WINE\r\ndb=C:\\\\ProgramData\\\\Veltrano\\\\fingerprint-test\\\\line-7.db\r\n' \
    >"$station/station.ini"
shown=$(wine "$runner" settings 2>&1 | tr -d '\r' | tr -s ' ')
check "settings names the file" "$(printf '%s\n' "$shown" | head -n 1)" \
    'Settings file: C:\ProgramData\Veltrano\fingerprint-test\station.ini'
check "settings shows the file's records" \
    "$(printf '%s\n' "$shown" | grep -c '^db C:\\ProgramData\\Veltrano\\fingerprint-test\\line-7.db settings file$' || true)" 1
status=0
run --serial SN-W2 >"$WINEPREFIX/set.out" 2>"$WINEPREFIX/set.err" || status=$?
check "a run set up by the file passes" "$status" 0
check "and is kept where the file says, as its station" \
    "$(wine "$runner" history --json 2>/dev/null | tr -d '\r' | grep -c '"serial":"SN-W2","station":"ST-WINE"\|"station":"ST-WINE".*"serial":"SN-W2"' || true)" 1

printf '[General]\r\ndb=C:\\ProgramData\\records.db\r\n' >"$station/station.ini"
status=0
run --serial SN-W3 >"$WINEPREFIX/bad.out" 2>"$WINEPREFIX/bad.err" || status=$?
check "a single backslash stops the runner" "$status:$(wc -c <"$WINEPREFIX/bad.out")" "2:0"
check "naming the file and key" \
    "$(grep -c 'db in C:\\ProgramData\\Veltrano\\fingerprint-test\\station.ini: a backslash is written twice' "$WINEPREFIX/bad.err" || true)" 1

end_run own.err anna.err ben.err set.err bad.err
