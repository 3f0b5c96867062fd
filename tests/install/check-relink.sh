#!/bin/sh
# The relink route of the Windows notices, taken as a station would take it: the source archive
# (the one made beside the packages), unpacked into an empty folder, built with the commands that
# THIRD-PARTY-NOTICES.txt gives, word for word, against "your Qt" (a copy of the build's Qt in a
# folder of its own), must give both programs, linked with that copy.
#   check-relink.sh CMAKE CPACK BUILD_DIR NOTICES QT_PREFIX PRESET TRIPLET
set -eu
cmake=$1
cpack=$2
build=$3
notices=$4
qt=$5
preset=$6
triplet=$7

fail() {
    echo "$*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sh "$(dirname "$0")/make-packages.sh" "$cpack" "$build" "$work/packages" source-only
set -- "$work"/packages/*-source.zip
[ -f "$1" ] || fail "no source archive"
mkdir "$work/unpacked"
(cd "$work/unpacked" && "$cmake" -E tar xf "$1")
tree=$work/unpacked/$(basename "$1" .zip)
[ -f "$tree/CMakePresets.json" ] || fail "$(basename "$1") holds no $(basename "$1" .zip)/CMakePresets.json"
[ -z "$(find "$tree" -maxdepth 1 -name 'build*')" ] || fail "$(basename "$1") carries a build folder"

# A Qt of the station's own: the build's, copied as symbolic links to another folder.
cp -rs "$qt/." "$work/your-qt"

# The notice's commands: the lines after "  $ ", with their continuations, for 64-bit Windows
# and, as the notice says, with win32 and i686-w64-mingw32 in their place for 32-bit Windows.
commands=$(tr -d '\r' <"$notices" | awk '
    /^  \$ / { sub(/^  \$ /, ""); command = 1 }
    command { print; if (!/\\$/) command = 0 }')
[ -n "$commands" ] || fail "the notices give no relink command"
printf '%s\n' "$commands" | grep -q 'MINGW_QT_PREFIX=<folder of your Qt>' ||
    fail "the notices' relink command takes no Qt of the reader's own"
if [ "$preset" = win32 ]; then
    commands=$(printf '%s\n' "$commands" | sed 's/win64/win32/g; s/x86_64-w64-mingw32/i686-w64-mingw32/g')
fi
commands=$(printf '%s\n' "$commands" | sed "s|<folder of your Qt>|$work/your-qt|")
(cd "$tree" && sh -euc "$commands") >"$work/log" 2>&1 || { tail -n 30 "$work/log" >&2; fail "the notices' relink commands fail"; }

for program in app/VeltranoFingerprintTest.exe console/fingerprint-test.exe; do
    [ -f "$tree/build-$preset/$program" ] || fail "the relink gives no build-$preset/$program"
done
grep -q "^Qt5Core_DIR:PATH=$work/your-qt/" "$tree/build-$preset/CMakeCache.txt" ||
    fail "the relinked programs do not take the given Qt: $(grep '^Qt5Core_DIR' "$tree/build-$preset/CMakeCache.txt")"
grep -q "$triplet" "$tree/build-$preset/CMakeCache.txt" || fail "the relink is not for $triplet"
