#!/bin/sh
# The installer's life on a station, under Wine in the prefix WINEPREFIX names, which is the
# check's own: an older version (made
# here, with a file the new one no longer has) installed silently to the default folder, the new
# one installed over it, then uninstalled. After the upgrade: exactly the archive's files and the
# uninstaller, no file of the older version, one uninstall entry (the new version's, its icon
# path with backslashes, its size given), a Start-menu folder without a version; after the
# uninstall: no file, no shortcut, no registry key of the tool or of its vendor.
# Then as a person clicks through it, on a virtual X display of its own: the question about the
# older version names both versions and its Cancel installs nothing; its OK goes on through the
# pages (a licence page left with Next, no components page, the installer's own branding line), the
# desktop box makes the desktop shortcut, /PATH= chooses on the options page; the uninstall entry
# has the install folder and the guide as its help; an uninstall started from the folder, as the
# Start menu and Settings start it, leaves no ~nsuN.tmp folder in %TEMP% once Windows restarts.
# The station's folder in ProgramData is made with the rights asked of icacls for the operators'
# group, Users or the one /GROUP= names, and its station.ini once; the uninstall leaves both.
# Last, PATHs longer than NSIS can edit are left as they are, by the install and the uninstall, and
# the uninstall entry still goes.
#   check-installer.sh CPACK BUILD_DIR INSTALLER ARCHIVE_TREE VERSION
set -eu
if [ -z "${CHECK_INSTALLER_DISPLAY:-}" ]; then
    export CHECK_INSTALLER_DISPLAY=1
    exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" sh "$0" "$@"
fi
cpack=$1 build=$2 installer=$3 tree=$4 version=$5
prefix=${WINEPREFIX:?check-installer.sh runs in a Wine prefix of its own}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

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

# The commands the installer starts, from Wine's trace of them: Wine's icacls sets no rights, so
# what is checked is the rights asked for.
installWithTrace() {
    WINEDEBUG=+process wine "$installer" /S "$@" 2>"$work/process-trace" || fail "$installer /S $* failed"
    wineserver -w
}
rightsAsked() {
    grep -a 'NtCreateUserProcess .*icacls\.exe.* cmdline L' "$work/process-trace" | sed 's/.* cmdline L"//; s/" parent .*//'
}
installWithTrace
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

# The station's folder in ProgramData: the operators' group (Users by its SID unless /GROUP= names
# another) makes and writes files there and deletes none; station.ini, made once, is theirs to read.
station=$prefix/drive_c/ProgramData/Veltrano/fingerprint-test
folderRights() {
    printf '%s' "\\\"C:\\\\ProgramData\\\\Veltrano\\\\fingerprint-test\\\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F \\\"$1:(RX,WD)\\\" \\\"$1:(OI)(IO)(R,W)\\\" *S-1-3-4:(OI)(IO)(R,W)"
}
settingsRights() {
    printf '%s' "\\\"C:\\\\ProgramData\\\\Veltrano\\\\fingerprint-test\\\\station.ini\\\" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F \\\"$1:R\\\""
}
[ -d "$station" ] || fail "no station folder in ProgramData"
grep -q '^\[General\]' "$station/station.ini" || fail "no station.ini of comments in the station's folder"
wanted="\\\"C:\\\\windows\\\\system32\\\\icacls.exe\\\" "
[ "$(rightsAsked)" = "$wanted$(folderRights '*S-1-5-32-545')
$wanted$(settingsRights '*S-1-5-32-545')" ] || fail "the installer asked for other rights: $(rightsAsked)"
printf '[General]\r\nstation=ST-KEEP\r\n' >"$station/station.ini"
installWithTrace /GROUP=Operators
[ "$(rightsAsked)" = "$wanted$(folderRights Operators)
$wanted$(settingsRights Operators)" ] || fail "/GROUP=Operators asked for other rights: $(rightsAsked)"
grep -q 'ST-KEEP' "$station/station.ini" || fail "the installer replaced the station's settings"

run "$home/Uninstall.exe" /S '_?=C:\Program Files\VeltranoFingerprintTest'
[ ! -e "$home" ] || fail "the uninstall left $(listing "$home" | tr '\n' ' ')"
grep -q 'ST-KEEP' "$station/station.ini" || fail "the uninstall took the station's settings"
[ ! -e "$menu/VeltranoFingerprintTest" ] || fail "the uninstall left the Start-menu folder"
for left in "$uninstall\\VeltranoFingerprintTest" 'HKLM\Software\Veltrano' 'HKCU\Software\Veltrano'; do
    ! exists "$left" || fail "the uninstall left the key $left"
done
echo "check-installer: $(basename "$installer") upgrades 0.9.0 without leftovers and uninstalls cleanly (${size} KB)"

# Waits up to $1 tenths of a second for the command after it to succeed.
within() {
    tenths=$1
    shift
    while ! "$@"; do
        [ "$tenths" -gt 0 ] || return 1
        tenths=$((tenths - 1))
        sleep 0.1
    done
}
# The installer's windows and controls take their texts through calls Wine traces: what a page
# shows is read from that trace.
shown() {
    grep -qF "L\"$1" "$work/trace"
}
# Starts the installer with the arguments given, as a person double-clicking it (no /S).
start() {
    : >"$work/trace"
    WINEDEBUG=+win wine "$installer" "$@" 2>"$work/trace" &
    pid=$!
}
# Waits for the page (or question) showing TEXT, then gives it the keys after it.
page() {
    within 600 shown "$1" || fail "the installer never showed \"$1\""
    shift
    within 100 xdotool search --name '^VeltranoFingerprintTest Setup' >"$work/window" || fail "no installer window"
    # A click gives the window the keyboard (there is no window manager here).
    xdotool mousemove --window "$(tail -n 1 "$work/window")" 5 5 click 1 key --delay 100 "$@"
}
ended() {
    within 600 sh -c "! kill -0 $pid 2>/dev/null" || fail "the installer still runs after its last page"
    status=0
    wait "$pid" || status=$?
    wineserver -w
}
temp=$prefix/drive_c/users/$(id -un)/Temp
desktop=$prefix/drive_c/users/Public/Desktop
machinePath='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
userPath='HKCU\Environment'
pathOf() {
    wine reg query "$1" /v PATH 2>/dev/null | tr -d '\r' | awk '$1 == "PATH" { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}

run "$work"/older/*.exe /S
question="VeltranoFingerprintTest 0.9.0 is installed. Setup uninstalls version 0.9.0 first, then installs version $version."
start
page "$question" Escape
ended
[ "$status" != 0 ] || fail "Cancel on the question about the older version did not stop Setup"
[ -f "$home/bin/retired.txt" ] && [ "$(key "$uninstall\\VeltranoFingerprintTest" | awk '$1 == "DisplayVersion" { print $3 }')" = 0.9.0 ] ||
    fail "Cancel on the question about the older version did not keep it as it was"

start /PATH=user
page "$question" Return
page "Welcome to" Return
page "License Agreement" Return
# The options page: /PATH=user has chosen the third button; two tabs from the first reach the box.
page "Install Options" Tab Tab space Return
page "Choose Install Location" Return
page "Choose Start Menu Folder" Return
# The last page's box would start the window program.
page "Completing VeltranoFingerprintTest Setup" alt+r Return
ended
[ "$status" = 0 ] || fail "the installer clicked through ended with $status"
! shown "I &Agree" || fail "the licence page asks to agree"
! shown "Choose Components" || fail "there is a components page"
shown "&Next >" && shown "VeltranoFingerprintTest $version\"" || fail "the pages lack Next or the branding line"
! grep -q 'Nullsoft' "$work/trace" || fail "the branding line names the installer builder"
[ ! -e "$home/bin/retired.txt" ] || fail "the older version's file is still there"
[ -f "$desktop/VeltranoFingerprintTest.lnk" ] || fail "the Desktop Icon box made no desktop shortcut"
case ";$(pathOf "$userPath");" in
*";C:\\Program Files\\VeltranoFingerprintTest\\bin;"*) ;;
*) fail "/PATH=user did not put the programs on the user's PATH: $(pathOf "$userPath")" ;;
esac
key "$uninstall\\VeltranoFingerprintTest" >"$work/entry"
[ "$(value InstallLocation)" = 'C:\Program Files\VeltranoFingerprintTest' ] || fail "the entry's InstallLocation is '$(value InstallLocation)'"
[ "$(value HelpLink)" = "C:\\Program Files\\VeltranoFingerprintTest\\User's guide.txt" ] || fail "the entry's HelpLink is '$(value HelpLink)'"

# As the Start menu and Settings start it: from its folder, with no _?=.
rm -rf "$temp"/~nsu*
run "$home/Uninstall.exe" /S
[ ! -e "$home" ] || fail "the uninstall left $(listing "$home" | tr '\n' ' ')"
[ ! -e "$desktop/VeltranoFingerprintTest.lnk" ] || fail "the uninstall left the desktop shortcut"
[ -z "$(pathOf "$userPath")" ] || fail "the uninstall left the user's PATH as '$(pathOf "$userPath")'"
wine wineboot -r
wineserver -w
[ -z "$(ls -d "$temp"/~nsu* 2>/dev/null)" ] || fail "after a restart the uninstall left $(cd "$temp" && ls -d ~nsu*)"
echo "check-installer: clicked through from 0.9.0 (Cancel kept it), desktop shortcut and user PATH made; uninstalled from its folder without leftovers"

status=0
wine "$installer" /S /PATH=elsewhere || status=$?
wineserver -w
[ "$status" != 0 ] && [ ! -e "$home" ] || fail "/PATH=elsewhere was taken"
status=0
wine "$installer" /S /GROUP= || status=$?
wineserver -w
[ "$status" = 2 ] && [ ! -e "$home" ] || fail "/GROUP= with no group was taken ($status)"

# NSIS edits at most 1,024 characters: one PATH too long from the start, one grown too long after
# the install; either is left exactly as it was, and the uninstall entry goes all the same.
long="C:\\Station\\Tools\\$(printf '%01100d' 0)"
original=$(pathOf "$machinePath")
wine reg add "$machinePath" /v PATH /t REG_EXPAND_SZ /d "$original;$long" /f >/dev/null
wineserver -w
run "$installer" /S /PATH=all
[ "$(pathOf "$machinePath")" = "$original;$long" ] || fail "the install changed a PATH too long to edit"
run "$home/Uninstall.exe" /S
! exists "$uninstall\\VeltranoFingerprintTest" || fail "with a long PATH the uninstall left its entry"
[ "$(pathOf "$machinePath")" = "$original;$long" ] || fail "the uninstall changed a PATH too long to edit"
wine reg add "$machinePath" /v PATH /t REG_EXPAND_SZ /d "$original" /f >/dev/null
wineserver -w
run "$installer" /S /PATH=all
grown="$(pathOf "$machinePath");$long"
wine reg add "$machinePath" /v PATH /t REG_EXPAND_SZ /d "$grown" /f >/dev/null
wineserver -w
run "$home/Uninstall.exe" /S
! exists "$uninstall\\VeltranoFingerprintTest" || fail "with a PATH grown long the uninstall left its entry"
[ "$(pathOf "$machinePath")" = "$grown" ] || fail "the uninstall changed a PATH grown too long to edit"
echo "check-installer: /PATH=all left a PATH too long to edit as it was, and the uninstall too"
