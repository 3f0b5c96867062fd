#!/bin/sh
# Makes the packages of a build afresh in PACKAGE_DIR, and the source archive handed out beside
# them; cpack's log only when it fails.
#   make-packages.sh CPACK BUILD_DIR PACKAGE_DIR
set -eu
cpack=$1
build=$2
packages=$3
rm -rf "${packages:?}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
{ "$cpack" --config "$build/CPackConfig.cmake" -B "$packages" &&
    "$cpack" --config "$build/CPackSourceConfig.cmake" -B "$packages"; } >"$log" 2>&1 || {
    cat "$log" >&2
    exit 1
}
