#!/bin/sh
# Neither program reads anything from the folder static Qt was configured in. Its path (QtCore's
# qt_prfxpath=, baked into both) has no drive letter, so on Windows it names that folder on the
# current drive, one any user of the station can create: Qt would take logging rules from its
# qtlogging.ini and look for plugins there. Here the folder is planted on C: with a qtlogging.ini,
# each program is started from C:\ with Wine tracing its file calls, and no call may name the folder.
# Positive controls keep an empty trace from passing: the runner's records file, the window
# program's reading of the user's own logging rules (which Qt reads after the prefix's).
#   qt-prefix.sh WINDOW_EXE RUNNER_EXE          (in a Wine prefix of its own, on a display of its own)
set -eu
if [ -z "${QT_PREFIX_DISPLAY:-}" ]; then
    QT_PREFIX_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" sh "$0" "$@"
fi
window=$1 runner=$2
status=0
drive=$WINEPREFIX/drive_c
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

fail() {
    echo "qt-prefix: $*" >&2
    status=1
}

# trace_of EXE OUT CONTROL ARGS...: runs EXE from C:\ with the file calls traced into OUT, until it
# ends or the trace shows CONTROL (the window program does not end by itself), at most 60 s.
trace_of() {
    exe=$1 out=$2 control=$3
    shift 3
    (cd "$drive" && WINEDEBUG=trace+file exec wine "$exe" "$@") >/dev/null 2>"$out" &
    pid=$!
    tries=0
    while kill -0 $pid 2>/dev/null && ! grep -qiF "$control" "$out" && [ $tries -lt 600 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    grep -qiF "$control" "$out" || fail "$exe: the trace lacks $control, so it shows nothing"
}

for exe in "$window" "$runner"; do
    configured=$(strings -a "$exe" | sed -n 's/^qt_prfxpath=//p' | head -n 1)
    [ -n "$configured" ] || { fail "$exe: no qt_prfxpath= in the program"; continue; }
    case $configured in
    [A-Za-z]:*) fail "$exe: Qt's configured prefix $configured has a drive letter; this check plants it on C:"; continue ;;
    esac
    planted=$drive$configured
    mkdir -p "$planted"
    printf '[Rules]\n*.debug=true\n' >"$planted/qtlogging.ini"
    # Wine's trace writes the folder's name as a C string: C:\\tmp\\...
    windows_path=$(printf 'C:%s' "$configured" | sed 's|/|\\\\|g')

    name=$(basename "$exe")
    cp "$exe" "$drive/$name"
    if [ "$exe" = "$window" ]; then
        trace_of "C:\\$name" "$work/trace" 'QtProject\\qtlogging.ini'
    else
        trace_of "C:\\$name" "$work/trace" 'C:\\records.db' --db 'C:\records.db' --serial QTPREFIX1
    fi
    if grep -qiF "$windows_path" "$work/trace"; then
        fail "$name reads from $windows_path, Qt's build prefix on the current drive:"
        grep -iF "$windows_path" "$work/trace" | grep -i 'CreateFileW\|GetFileAttributes' | head -n 3 >&2
    fi
    rm -rf "$planted" "$drive/$name"
done

[ $status = 0 ] && echo "qt-prefix: neither program reads from Qt's build prefix on the current drive"
exit $status
