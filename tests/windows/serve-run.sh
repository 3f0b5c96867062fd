#!/bin/sh
# The line's live view from a Windows build: `fingerprint-test serve` under Wine, in the prefix of
# its own that WINEPREFIX names, against the tests' PostgreSQL cluster on loopback (the fixture
# line_database). It serves the page and /api/summary, and a run that goes into the line database
# reaches an open /events stream: the LISTEN connection wakes Windows' event loop through its
# socket.
#   serve-run.sh FIXTURE RUNNER_EXE
set -eu
fixture=$1 runner=$2 run=serve-run.sh
. "$(dirname "$0")/wine-run-opening.sh"
line_database serve
serve_pid=
finish() {
    [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
    psql -X -q -c "DROP DATABASE $database WITH (FORCE)" >/dev/null 2>&1 || true
}
trap finish EXIT

# The schema, made by its owner as a line's administrator makes it.
PGPASSFILE=$windows_passfile wine "$runner" upload --db 'C:\nonexistent.db' --to "$url" >/dev/null

PGPASSFILE=$windows_passfile wine "$runner" serve --from "$url" --listen 127.0.0.1:0 \
    >"$WINEPREFIX/serve.out" 2>"$WINEPREFIX/serve.err" &
serve_pid=$!
port=
for _ in $(seq 1 300); do
    port=$(tr -d '\r' <"$WINEPREFIX/serve.err" | sed -n 's|.*serving the live view at http://127.0.0.1:\([0-9]*\)/.*|\1|p')
    [ -n "$port" ] && grep -q "listening to" "$WINEPREFIX/serve.err" && break
    sleep 0.1
done
check "serve says where it serves, and that it reached the line database" "$([ -n "$port" ] && grep -c 'listening to' "$WINEPREFIX/serve.err")" 1

base=http://127.0.0.1:$port
check "the page" "$(curl -s -m 10 -o /dev/null -w '%{http_code} %{content_type}' "$base/")" "200 text/html; charset=utf-8"
check "the page is the built-in one" "$(curl -s -m 10 "$base/" | grep -c '<title>')" 1
# The figures follow the connection within the summary's coalescing.
connected=
for _ in $(seq 1 100); do
    connected=$(curl -s -m 10 "$base/api/summary" | grep -o '"line_database":{"connected":true') && break
    sleep 0.1
done
check "the summary, from the line database" "$connected" '"line_database":{"connected":true'
check "a method other than GET and HEAD" "$(curl -s -m 10 -o /dev/null -w '%{http_code}' -X POST "$base/api/summary")" 405
check "a file's path" "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$base/C:/windows/win.ini")" 404

# A run committed while a viewer watches reaches its stream.
curl -s -N -m 20 "$base/events" >"$WINEPREFIX/events" &
curl_pid=$!
for _ in $(seq 1 100); do
    grep -q '^event: summary' "$WINEPREFIX/events" 2>/dev/null && break
    sleep 0.1
done
id=$(psql -X -q -At -v ON_ERROR_STOP=1 -d "$database" -c "INSERT INTO runs (run_id, station, station_sequence,
    serial, operator_id, tool_version, start_utc, utc_offset_s, duration_ms, verdict, first_failing_step,
    exit_code, attempt, driver_version, chip_version) VALUES (gen_random_uuid(), 'st-w', 1, 'WINE-LIVE', '',
    '1', now(), 0, 1000, 'pass', 0, 0, 1, '', '') RETURNING run_id" | head -n 1)
seen=
for _ in $(seq 1 100); do
    if grep -q "^id: $id" "$WINEPREFIX/events"; then
        seen=yes
        break
    fi
    sleep 0.1
done
kill "$curl_pid" 2>/dev/null || true
check "the run reaches the stream, by its id" "$seen" yes

if [ "$fails" -ne 0 ]; then
    for file in serve.err events; do
        echo "--- $file"
        tr -d '\r' <"$WINEPREFIX/$file" | cut -c1-300
    done
    exit 1
fi
