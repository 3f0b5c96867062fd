#!/bin/sh
# The Windows packages of one cross build: the .zip holds the window program (with the tool's
# manifest embedded), the console runner, the user's guide, the licence, the notices and the
# licences they name, the texts with Windows line endings, both programs static (they load only
# Windows' own DLLs); the installer, where makensis made one, carries a version block and is
# checked through an upgrade and an uninstall (check-installer.sh, under Wine, in the prefix
# WINEPREFIX names, when one is set). Makes them in PACKAGE_DIR and leaves them there.
#   check-archive.sh CMAKE CPACK OBJDUMP BUILD_DIR PACKAGE_DIR VERSION MANIFEST
set -eu
cmake=$1
cpack=$2
objdump=$3
build=$4
packages=$5
version=$6
manifest=$7

fail() {
    echo "$*" >&2
    exit 1
}

sh "$(dirname "$0")/make-packages.sh" "$cpack" "$build" "$packages"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

set -- "$packages"/VeltranoFingerprintTest-"$version"-win*.zip
[ -f "$1" ] || fail "no archive in $packages"
archive=$1
top=$(basename "$archive" .zip)
(cd "$work" && "$cmake" -E tar xf "$archive")
listing=$(cd "$work/$top" && find . -type f | sort | tr '\n' ' ')
[ "$listing" = "./LICENSE.txt ./THIRD-PARTY-NOTICES.txt ./User's guide.txt ./bin/VeltranoFingerprintTest.exe ./bin/fingerprint-test.exe ./licenses/GPL-3.0.txt ./licenses/LGPL-3.0.txt " ] ||
    fail "$(basename "$archive") holds $listing"
for text in LICENSE.txt THIRD-PARTY-NOTICES.txt "User's guide.txt" licenses/GPL-3.0.txt licenses/LGPL-3.0.txt; do
    # Every line ends with CR LF: no LF without its CR.
    [ "$(tr -d '\r' <"$work/$top/$text" | wc -c)" -eq $(($(wc -c <"$work/$top/$text") - $(wc -l <"$work/$top/$text"))) ] ||
        fail "$text does not have Windows line endings"
done
grep -q 'SQLite' "$work/$top/THIRD-PARTY-NOTICES.txt" || fail "the notices leave out SQLite"

wrestool -x --raw --type=24 --name=1 "$work/$top/bin/VeltranoFingerprintTest.exe" >"$work/manifest"
cmp -s "$work/manifest" "$manifest" || fail "VeltranoFingerprintTest.exe does not carry the tool's manifest"

# Windows' own DLLs only: no Qt, no compiler runtime beside the program.
for program in VeltranoFingerprintTest.exe fingerprint-test.exe; do
    "$objdump" -p "$work/$top/bin/$program" | awk '/DLL Name:/ {print $3}' >"$work/dlls"
    if grep -viE '^(kernel32|user32|gdi32|advapi32|setupapi|ole32|oleaut32|shell32|comdlg32|winspool|imm32|winmm|ws2_32|uxtheme|dwmapi|version|netapi32|userenv|uuid|mpr|wtsapi32|msvcrt|shlwapi|rpcrt4|comctl32|crypt32|bcrypt|iphlpapi|dnsapi|secur32|authz|wsock32|msimg32|d3d9|dxgi|d3d11|opengl32|usp10|api-ms-win-[a-z0-9-]+)\.dll$' "$work/dlls" >"$work/foreign"; then
        fail "$program loads $(tr '\n' ' ' <"$work/foreign")"
    fi
done

for installer in "$packages"/VeltranoFingerprintTest-"$version"-win*.exe; do
    [ -f "$installer" ] || continue
    "$objdump" -f "$installer" | grep -q 'file format pei-' || fail "$(basename "$installer") is not a Windows program"
    wrestool -x --raw -t16 "$installer" | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -s '\000' '\n' |
        grep -A1 'ProductVersion$' | tail -n 1 | grep -qx "$version" || fail "$(basename "$installer") has no version $version"
    if [ -n "${WINEPREFIX:-}" ]; then
        sh "$(dirname "$0")/check-installer.sh" "$cpack" "$build" "$installer" "$work/$top" "$version"
    fi
    echo "installer: $(basename "$installer")"
done
echo "archive: $(basename "$archive") holds $listing"
