#!/bin/sh
# The Linux packages: the tool's .deb holds the window program, the console runner and the live
# view's program that the runner's serve execs, the virtual sensor's .deb the virtual sensor, each
# depending on the Qt libraries it links; both unpacked into one root work together, and so does
# the .tar.gz. Makes them in PACKAGE_DIR (what cpack --preset default makes too) and leaves them
# there. The .tar.gz unpacks with its own modes, whatever the umask.
#   check-packages.sh CPACK BUILD_DIR PACKAGE_DIR VERSION
set -eu
cpack=$1
build=$2
packages=$3
version=$4
here=$(cd "$(dirname "$0")" && pwd)

sh "$here/make-packages.sh" "$cpack" "$build" "$packages"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "$*" >&2
    exit 1
}
package() {
    set -- "$packages"/"$1"_"$version"_*.deb
    [ -f "$1" ] || fail "no package $1"
    echo "$1"
}
# holds PACKAGE PATH...: the package has exactly these programs.
holds() {
    deb=$(package "$1")
    shift
    programs=$(dpkg-deb -c "$deb" | awk '{print $NF}' | grep '^\./usr/bin/.' | sort | tr '\n' ' ')
    wanted=$(for program in "$@"; do echo "./usr/bin/$program"; done | sort | tr '\n' ' ')
    [ "$programs" = "$wanted" ] || fail "$(basename "$deb") holds $programs, not $wanted"
    dpkg-deb -x "$deb" "$work/root"
}
holds veltrano-fingerprint-test VeltranoFingerprintTest fingerprint-test
# and the live view's program, which fingerprint-test serve execs.
dpkg-deb -c "$(package veltrano-fingerprint-test)" | awk '{print $NF}' |
    grep -qx './usr/libexec/fingerprint-test/fingerprint-test-serve' ||
    fail "veltrano-fingerprint-test has no /usr/libexec/fingerprint-test/fingerprint-test-serve"
holds veltrano-virtual-sensor virtual-sensor
# Each carries its licence where Debian keeps it.
for name in veltrano-fingerprint-test veltrano-virtual-sensor; do
    dpkg-deb -c "$(package $name)" | awk '{print $NF}' | grep -qx "./usr/share/doc/$name/copyright" ||
        fail "$name has no copyright file"
done
grep -q '^License: Expat$' "$work/root/usr/share/doc/veltrano-fingerprint-test/copyright" ||
    fail "the copyright file does not give the tool's licence"
# Both have a window.
for name in veltrano-fingerprint-test veltrano-virtual-sensor; do
    dpkg-deb -f "$(package $name)" Depends | grep -q libqt5widgets5 || fail "$name does not depend on Qt Widgets"
done
# libpq is loaded when a line database is named: recommended, never a dependency.
tool=$(package veltrano-fingerprint-test)
dpkg-deb -f "$tool" Recommends | grep -q '\blibpq5\b' || fail "veltrano-fingerprint-test does not recommend libpq5"
! dpkg-deb -f "$tool" Depends | grep -q libpq || fail "veltrano-fingerprint-test depends on libpq"
sh "$here/run-installed.sh" "$work/root/usr/bin" "$version"

archive="$packages/VeltranoFingerprintTest-$version-Linux.tar.gz"
[ -f "$archive" ] || fail "no archive $archive"
mkdir "$work/archive"
# Unpacked by someone whose umask opens everything: only the archive's own modes count, its top
# folder's too.
(umask 000 && tar -xzf "$archive" -C "$work/archive")
for folder in "" /bin /libexec /libexec/fingerprint-test /share; do
    mode=$(stat -c %a "$work/archive/VeltranoFingerprintTest-$version-Linux$folder")
    [ "$mode" = 755 ] || fail "$(basename "$archive") unpacks VeltranoFingerprintTest-$version-Linux$folder as $mode, not 755"
done
sh "$here/run-installed.sh" "$work/archive/VeltranoFingerprintTest-$version-Linux/bin" "$version"
