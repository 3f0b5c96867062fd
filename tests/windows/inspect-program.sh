#!/bin/sh
# A program of the Windows build as the loader sees it: built for the intended width and
# subsystem, and importing nothing but the system's own libraries, so it runs on its own.
#   inspect-program.sh OBJDUMP EXE FORMAT SUBSYSTEM      e.g. pei-x86-64 "Windows GUI"
set -eu
objdump=$1 exe=$2 format=$3 subsystem=$4
status=0

fail() {
    echo "inspect-program: $exe: $*" >&2
    status=1
}

"$objdump" -f "$exe" | grep -q "file format $format\$" || fail "is not $format"
headers=$("$objdump" -p "$exe")
printf '%s\n' "$headers" | grep -q "^Subsystem[[:space:]].*($subsystem)\$" || fail "is not a $subsystem program"

# iphlpapi: the IP Helper, which Qt Network asks for the machine's interfaces (the runner's live view).
system="advapi32 comdlg32 dwmapi gdi32 imm32 iphlpapi kernel32 msvcrt netapi32 ole32 oleaut32 secur32 setupapi
shell32 user32 userenv uxtheme version winmm ws2_32 wtsapi32"
for dll in $(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'); do
    case " $(echo $system) " in
    *" ${dll%.dll} "*) ;;
    *) fail "imports $dll, which is not one of the system's libraries" ;;
    esac
done

[ $status = 0 ] && echo "inspect-program: $exe is a $format $subsystem program importing only system libraries"
exit $status
