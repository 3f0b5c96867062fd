#!/bin/sh
# A Windows station and the line database: the console runner under Wine, in the prefix of its own
# that WINEPREFIX names, against the test driver, forwarding to the tests' PostgreSQL cluster on
# loopback (tests/support/pg-cluster, the fixture line_database). A run with --upload reaches the
# server once, under its own record's id. The Windows libpq has no TLS: with sslmode=require the
# run is kept and nothing reaches the server, and `upload` sends it later without TLS.
#   upload-run.sh FIXTURE SETUP_EXE DRIVER_SYS SERVICE_EXE RUNNER_EXE
set -eu
fixture=$1 setup=$2 driver=$3 service=$4 runner=$5
here=$(cd "$(dirname "$0")" && pwd) run=upload-run.sh
. "$here/wine-run-opening.sh"
line_database windows
# The server's run ids for a serial, one a line.
on_server() {
    printf "SELECT run_id FROM runs WHERE serial = :'serial' ORDER BY run_id;\n" |
        psql -X -q -At -v ON_ERROR_STOP=1 -v serial="$1" -d "$database" 2>/dev/null || true
}
# The station's own record id for a serial, as history gives it.
recorded_id() {
    PGPASSFILE=$windows_passfile wine "$runner" history --serial "$1" --json | tr -d '\r' |
        sed -n 's/.*"id":"\([^"]*\)".*/\1/p'
}
runner_with_sensor() {
    PGPASSFILE=$windows_passfile sh "$here/scenario-run.sh" "$setup" "$driver" "$service" "$runner" "$@"
}

serial=WINE-UP-$tag
status=0
runner_with_sensor --serial "$serial" --upload "$url" >"$WINEPREFIX/run.out" 2>"$WINEPREFIX/run.err" || status=$?
check "the run passes" "$status" 0
id=$(recorded_id "$serial")
check "the station kept the run" "$(printf '%s' "$id" | grep -c .)" 1
check "the server holds it once, under the station's id" "$(on_server "$serial")" "$id"

serial=WINE-TLS-$tag
status=0
runner_with_sensor --serial "$serial" --upload "$url?sslmode=require" >"$WINEPREFIX/tls.out" 2>"$WINEPREFIX/tls.err" || status=$?
check "a run asking for TLS passes all the same" "$status" 0
check "and is said not to go" "$(grep -q 'SSL support is not compiled in' "$WINEPREFIX/tls.err" && echo said)" said
check "nothing of it reaches the server" "$(on_server "$serial")" ""
status=0
sent=$(PGPASSFILE=$windows_passfile wine "$runner" upload --to "$url" 2>"$WINEPREFIX/upload.err" | tr -d '\r') || status=$?
check "upload without TLS sends what waits" "$status:$sent" "0:1 runs forwarded to $url, 0 waiting"
check "which the server then holds once" "$(on_server "$serial")" "$(recorded_id "$serial")"

psql -X -q -c "DROP DATABASE $database" || true
end_run run.out run.err tls.out tls.err upload.err
