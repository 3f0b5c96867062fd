#!/bin/sh
# The build installed into a fresh prefix works on its own.
#   check-tree.sh CMAKE BUILD_DIR VERSION
set -eu
cmake=$1
build=$2
version=$3
here=$(cd "$(dirname "$0")" && pwd)

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix/usr" >/dev/null
[ -f "$prefix/usr/share/doc/VeltranoFingerprintTest/README.md" ] || { echo "README.md not installed" >&2; exit 1; }
sh "$here/run-installed.sh" "$prefix/usr/bin" "$version"
