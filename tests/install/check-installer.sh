#!/bin/sh
# The installer's life on a station, under Wine in the prefix WINEPREFIX names, which is the
# check's own: an older version (made
# here, with a file the new one no longer has) installed silently to the default folder, the new
# one installed over it, then uninstalled. After the upgrade: exactly the archive's files and the
# uninstaller, no file of the older version, one uninstall entry (the new version's, its icon
# path with backslashes, its size given), a Start-menu folder without a version; after the
# uninstall: no file, no shortcut, no registry key of the tool or of its vendor.
#   check-installer.sh CPACK BUILD_DIR INSTALLER ARCHIVE_TREE VERSION
set -eu
cpack=$1 build=$2 installer=$3 tree=$4 version=$5
prefix=${WINEPREFIX:?check-installer.sh runs in a Wine prefix of its own}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "check-installer: $*" >&2
    exit 1
}
run() {
    wine "$@" || fail "$* failed"
    wineserver -w
}
# The installer is a 32-bit program, so its keys are in the 32-bit view of the registry.
key() {
    wine reg query "$1" /reg:32 2>/dev/null | tr -d '\r'
}
exists() {
    wine reg query "$1" /reg:32 >/dev/null 2>&1
}
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
home=$prefix/drive_c/Program\ Files/VeltranoFingerprintTest
menu=$prefix/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs

"$cpack" --config "$build/CPackConfig.cmake" -G NSIS -B "$work/older" -D CPACK_PACKAGE_VERSION=0.9.0 \
    -D CPACK_NSIS_COMPRESSOR=zlib -D CPACK_INSTALL_SCRIPTS="$here/retired-file.cmake" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "no older installer"; }
run "$work"/older/*.exe /S
[ -f "$home/bin/retired.txt" ] || fail "the older installer did not install its own file"

run "$installer" /S
listing() {
    (cd "$1" && find . -type f | sort)
}
listing "$tree" >"$work/archive"
listing "$home" | grep -vx './Uninstall.exe' >"$work/installed" || true
cmp -s "$work/archive" "$work/installed" ||
    { diff "$work/archive" "$work/installed" >&2; fail "the upgrade left other files than the archive's"; }
[ -f "$home/Uninstall.exe" ] || fail "no uninstaller"

entries=$(key "$uninstall" | grep -ci 'Uninstall\\VeltranoFingerprintTest$' || true)
[ "$entries" = 1 ] || fail "$entries uninstall entries"
key "$uninstall\\VeltranoFingerprintTest" >"$work/entry"
value() {
    awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }' "$work/entry"
}
[ "$(value DisplayVersion)" = "$version" ] || fail "the entry's version is $(value DisplayVersion)"
[ "$(value DisplayIcon)" = 'C:\Program Files\VeltranoFingerprintTest\bin\fingerprint-test.exe' ] ||
    fail "the entry's icon is $(value DisplayIcon)"
size=$(value EstimatedSize)
[ -n "$size" ] && [ $((size)) -gt 1000 ] || fail "the entry's size is '$size'"
for shortcut in VeltranoFingerprintTest.lnk "User's guide.lnk" Uninstall.lnk; do
    [ -f "$menu/VeltranoFingerprintTest/$shortcut" ] || fail "no Start-menu shortcut $shortcut"
done
[ "$(ls "$menu" | grep -c Veltrano)" = 1 ] || fail "Start-menu folders: $(ls "$menu")"

run "$home/Uninstall.exe" /S '_?=C:\Program Files\VeltranoFingerprintTest'
[ ! -e "$home" ] || fail "the uninstall left $(listing "$home" | tr '\n' ' ')"
[ ! -e "$menu/VeltranoFingerprintTest" ] || fail "the uninstall left the Start-menu folder"
for left in "$uninstall\\VeltranoFingerprintTest" 'HKLM\Software\Veltrano' 'HKCU\Software\Veltrano'; do
    ! exists "$left" || fail "the uninstall left the key $left"
done
echo "check-installer: $(basename "$installer") upgrades 0.9.0 without leftovers and uninstalls cleanly (${size} KB)"
