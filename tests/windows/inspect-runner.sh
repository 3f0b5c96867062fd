#!/bin/sh
# The console runner's Windows resources as they land in the linked executable: the tool's icon
# unchanged, a manifest that runs it as invoked (never an elevation prompt a line controller could
# not answer) with Common Controls 6 and the supported Windows versions, and a version block whose
# file and product versions are the project's.
#   inspect-runner.sh EXE MANIFEST ICON VERSION
set -eu
exe=$1 manifest=$2 icon=$3 version=$4 inspection=inspect-runner
. "$(dirname "$0")/inspect-opening.sh"

wrestool -l "$exe" | sed 's/offset=0x[0-9a-f]* //; s/ \{0,1\}size=[0-9]*\]/]/' | sort -u >"$work/kinds"
for kind in "--type=14 --name='IDI_ICON' --language=1033 [type=group_icon]" \
    "--type=16 --name=1 --language=1033 [type=version]" "--type=24 --name=1 --language=1033 []"; do
    grep -qxF -- "$kind" "$work/kinds" || fail "no resource $kind"
done
[ "$(grep -cv -e '^--type=3 .*--language=1033 \[type=icon\]$' -e '--type=1[46] ' -e '--type=24 ' "$work/kinds")" = 0 ] ||
    fail "resources other than the icon, the version and the manifest, or not in language 1033: $(cat "$work/kinds")"

# The icon group, written out as an icon file, is the tool's icon file.
wrestool -x -t14 -n IDI_ICON -L 1033 "$exe" >"$work/icon.ico"
cmp -s -n "$(wc -c <"$icon")" "$work/icon.ico" "$icon" || fail "the icon is not $icon"

if [ $manifest_ok = 1 ]; then
    [ "$(count "//*[local-name()='requestedExecutionLevel'][@level='asInvoker'][@uiAccess='false']")" = 1 ] ||
        fail "manifest does not run the program as invoked"
    [ "$(count "//*[local-name()='requestedExecutionLevel']")" = 1 ] || fail "manifest asks for more than one level"
    [ "$(count "//*[local-name()='dependentAssembly']/*[local-name()='assemblyIdentity'][@name='Microsoft.Windows.Common-Controls'][@version='6.0.0.0']")" = 1 ] ||
        fail "manifest does not depend on Common Controls 6"
    # Windows 7, 8, 8.1 and 10/11, the versions the build targets.
    for os in 35138b9a-5d96-4fbd-8e2d-a2440225f93a 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 \
        1f676c76-80e1-4239-95bb-83d0f6d0da78 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
        [ "$(count "//*[namespace-uri()='urn:schemas-microsoft-com:compatibility.v1']/*[local-name()='application']/*[local-name()='supportedOS'][@Id='{$os}']")" = 1 ] ||
            fail "manifest does not list {$os} as supported"
    done
fi

# VS_FIXEDFILEINFO: its signature, the structure's version, then the file and product versions,
# each as (major << 16 | minor) and (patch << 16 | 0), little-endian.
le16() {
    v=$(printf '%04x' "$1")
    echo "${v#??}${v%??}"
}
major=${version%%.*} rest=${version#*.}
minor=${rest%%.*} patch=${rest#*.}
word=$(le16 "$minor")$(le16 "$major")$(le16 0)$(le16 "$patch")
wrestool -x --raw -t16 -n1 -L 1033 "$exe" >"$work/version"
hex <"$work/version" | grep -q "bd04effe00000100$word$word" ||
    fail "the fixed file and product versions are not $version"
iconv -f UTF-16LE -t UTF-8 <"$work/version" 2>/dev/null | tr -s '\000' '\n' >"$work/strings" || true
for name in FileVersion ProductVersion; do
    grep -A1 "$name\$" "$work/strings" | tail -n 1 | grep -qx "$version" || fail "$name is not $version"
done

[ $status = 0 ] && echo "inspect-runner: $exe holds the tool's icon, its manifest and version $version"
exit $status
