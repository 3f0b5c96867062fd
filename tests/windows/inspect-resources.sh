#!/bin/sh
# The Windows resources as they land in a linked executable: exactly the icon, its group and the
# manifest, all in language 1033, with the icon taken unchanged from the tool's icon file.
#   inspect-resources.sh EXE MANIFEST ICON
set -eu
exe=$1 manifest=$2 icon=$3 inspection=inspect-resources
. "$(dirname "$0")/inspect-opening.sh"

wrestool -l "$exe" | sed 's/offset=0x[0-9a-f]* //' >"$work/listing"
cat >"$work/expected" <<END
--type=3 --name=1 --language=1033 [type=icon size=9640]
--type=14 --name='IDI_ICON' --language=1033 [type=group_icon size=20]
--type=24 --name=1 --language=1033 [size=$(wc -c <"$manifest")]
END
cmp -s "$work/listing" "$work/expected" || {
    fail "resource table differs"
    diff "$work/expected" "$work/listing" >&2 || true
}

# The icon file: one 48 x 48, 32-bit picture of 9640 bytes right behind its directory.
[ "$(head -c 22 "$icon" | hex)" = 0000010001003030000001002000a825000016000000 ] ||
    fail "icon file is not one 48 x 48 32-bit picture of 9640 bytes"

# Group entry: 48 x 48, no palette, 1 plane, 32 bits per pixel, 9640 bytes, icon 1.
[ "$(wrestool -x --raw -t14 -n IDI_ICON -L 1033 "$exe" | hex)" = 0000010001003030000001002000a82500000100 ] ||
    fail "icon group entry is not 48 x 48, 32 bpp, 9640 bytes, icon 1"

tail -c +23 "$icon" >"$work/picture"
wrestool -x --raw -t3 -n1 -L 1033 "$exe" >"$work/icon1"
cmp -s "$work/picture" "$work/icon1" || fail "icon 1 is not the picture of $icon"

if [ $manifest_ok = 1 ]; then
    [ "$(count "/*[local-name()='assembly'][namespace-uri()='urn:schemas-microsoft-com:asm.v1'][@manifestVersion='1.0']")" = 1 ] ||
        fail "manifest root is not a version 1.0 assembly"
    [ "$(count "//*[local-name()='trustInfo'][namespace-uri()='urn:schemas-microsoft-com:asm.v3']//*[local-name()='requestedExecutionLevel'][@level='requireAdministrator'][@uiAccess='false']")" = 1 ] ||
        fail "manifest does not ask for administrator rights without UI access"
    [ "$(count "//*[local-name()='dependency']/*[local-name()='dependentAssembly']/*[local-name()='assemblyIdentity'][@type='win32'][@name='Microsoft.Windows.Common-Controls'][@version='6.0.0.0'][@publicKeyToken='6595b64144ccf1df'][@language='*'][@processorArchitecture='*']")" = 1 ] ||
        fail "manifest does not depend on Common Controls 6"
    # The trust section and the dependency, nothing else (no DPI awareness, no OS list).
    [ "$(count '//*')" = 8 ] || fail "manifest declares more than the trust section and the dependency"
fi

[ $status = 0 ] && echo "inspect-resources: $exe holds the icon group and the manifest as required"
exit $status
