# The opening the Windows runs share (station-run.sh, upload-run.sh, serve-run.sh), sourced with
# the run's name in $run: it insists on a Wine prefix of the run's own, keeps the programs off any
# display, and gives check, which says ok or not ok and counts in $fails what differed, and
# end_run, which ends the run when one did.
: "${WINEPREFIX:?$run runs in a prefix of its own (cmake/wine-private-prefix)}"
unset DISPLAY
fails=0
check() {
    if [ "$2" = "$3" ]; then
        echo "ok - $1"
    else
        echo "not ok - $1: '$2', wanted '$3'"
        fails=$((fails + 1))
    fi
}

# end_run FILE...: when a check failed, shows what the files in the prefix hold and exits 1.
end_run() {
    [ "$fails" -eq 0 ] && return
    for file; do
        echo "--- $file"
        tr -d '\r' <"$WINEPREFIX/$file"
    done
    exit 1
}

# A database of the run's own in the tests' cluster (the fixture line_database, its folder
# $fixture), named with the word given and a random tag: $database and its $url. libpq under
# Wine reads the same password file, by its Windows name in $windows_passfile.
line_database() {
    # shellcheck disable=SC1091
    . "$fixture/env"
    export PGHOST PGPORT PGUSER PGDATABASE PGPASSFILE
    windows_passfile=$(winepath -w "$PGPASSFILE")
    tag=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
    database=$1_$tag
    psql -X -q -v ON_ERROR_STOP=1 -c "CREATE DATABASE $database"
    url=postgresql://$PGUSER@$PGHOST:$PGPORT/$database
}
