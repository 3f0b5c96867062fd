#!/bin/sh
# Makes the packages of a build afresh in PACKAGE_DIR, and the source archive handed out beside
# them; with source-only, the source archive alone (the relink route needs no installer, whose
# compression is most of the time); cpack's log only when it fails.
#   make-packages.sh CPACK BUILD_DIR PACKAGE_DIR [source-only]
set -eu
cpack=$1
build=$2
packages=$3
which=${4:-all}
case $which in
all | source-only) ;;
*) echo "make-packages.sh: unknown choice '$which' (source-only)" >&2; exit 2 ;;
esac
rm -rf "${packages:?}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
{ { [ "$which" = source-only ] || "$cpack" --config "$build/CPackConfig.cmake" -B "$packages"; } &&
    "$cpack" --config "$build/CPackSourceConfig.cmake" -B "$packages"; } >"$log" 2>&1 || {
    cat "$log" >&2
    exit 1
}
