#!/bin/sh
# The Windows libraries are built from the newest version the machine's Debian 12 sources offer,
# the release's own suite or its security archive, never from a version written into a script:
# Debian drops a version from the release's suite when a point release replaces it, and a machine
# set up after that could not fetch it. The machine's sources are played by local archives
# (file: URIs) named in a private apt configuration (APT_CONFIG), one-line and deb822 entries,
# beside an entry of another distribution that must be left out.
#   debian-sources.sh PROJECT_SOURCE_DIR
set -eu
root=$1
. "$root/scripts/windows-build.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

fail() {
    echo "debian-sources: $*" >&2
    status=1
}

# archive NAME SUITE PACKAGE=VERSION...: a local archive of source indexes for SUITE.
archive() {
    dir=$work/mirror/$1/dists/$2
    mkdir -p "$dir/main/source"
    name=$1 suite=$2
    shift 2
    : >"$dir/main/source/Sources"
    for entry in "$@"; do
        printf 'Package: %s\nBinary: %s\nVersion: %s\nArchitecture: any\nFormat: 3.0 (quilt)\nDirectory: pool/main/x/%s\n\n' \
            "${entry%%=*}" "${entry%%=*}" "${entry#*=}" "${entry%%=*}" >>"$dir/main/source/Sources"
    done
    {
        printf 'Origin: Debian\nSuite: %s\nCodename: %s\nComponents: main\nSHA256:\n' "$suite" "$suite"
        printf ' %s %s main/source/Sources\n' "$(sha256sum <"$dir/main/source/Sources" | cut -d' ' -f1)" \
            "$(wc -c <"$dir/main/source/Sources")"
    } >"$dir/Release"
}

# machine: the machine's sources as apt's configuration names them.
machine() {
    mkdir -p "$work/etc/sources.list.d"
    printf 'deb [trusted=yes] file:%s/mirror/debian bookworm main\n' "$work" >"$work/etc/sources.list"
    printf 'deb [trusted=yes] file:%s/mirror/other nodistro main\n' "$work" >"$work/etc/sources.list.d/other.list"
    printf 'Types: deb\n# the security archive\nURIs: file:%s/mirror/debian-security\nSuites: bookworm-security\nComponents: main\nTrusted: yes\n' \
        "$work" >"$work/etc/sources.list.d/debian.sources"
    printf 'Dir::Etc::SourceList "%s/etc/sources.list";\nDir::Etc::SourceParts "%s/etc/sources.list.d";\n' \
        "$work" "$work" >"$work/apt.conf"
}
machine

# Each row: the versions of the release's suite, those of the security archive, the one built.
while read -r release security expected; do
    rm -rf "$work/mirror" "$work/state"
    archive debian bookworm "postgresql-15=$release" sqlite3=3.40.1-2+deb12u2
    archive debian-security bookworm-security "postgresql-15=$security"
    chosen=$(APT_CONFIG=$work/apt.conf offered_version test "$work/state" postgresql-15 2>"$work/err") ||
        { fail "no version chosen from $release and $security: $(cat "$work/err")"; continue; }
    [ "$chosen" = "$expected" ] || fail "release $release, security $security: chose $chosen, not $expected"
done <<'ROWS'
15.18-0+deb12u1 15.20-0+deb12u1 15.20-0+deb12u1
15.21-0+deb12u1 15.20-0+deb12u1 15.21-0+deb12u1
15.20-0+deb12u1 15.20-0+deb12u1~rc1 15.20-0+deb12u1
ROWS

# The other distribution's entry is not among the private sources, and apt reads its sources where
# its configuration says.
grep -q nodistro "$work/state/sources.list" && fail "the private sources take another distribution's entry"
grep -q "file:$work/mirror/debian-security bookworm-security main" "$work/state/sources.list" ||
    fail "the private sources lack the deb822 security entry: $(cat "$work/state/sources.list")"

# A package the sources do not offer stops the build with a message rather than naming a version.
if APT_CONFIG=$work/apt.conf offered_version test "$work/state" qtbase-opensource-src >"$work/out" 2>"$work/err"; then
    fail "a version chosen for a package the sources lack: $(cat "$work/out")"
fi
grep -q "no source package qtbase-opensource-src" "$work/err" || fail "no message for a package not offered: $(cat "$work/err")"

# The archive unreachable (here: gone) after an update: the last indexes still choose.
rm -rf "$work/mirror"
chosen=$(APT_CONFIG=$work/apt.conf offered_version test "$work/state" sqlite3 2>"$work/err") ||
    fail "nothing chosen with the archive unreachable: $(cat "$work/err")"
[ "${chosen:-}" = 3.40.1-2+deb12u2 ] || fail "with the archive unreachable: chose ${chosen:-nothing}"
grep -q "did not answer" "$work/err" || fail "no warning that the archive did not answer"

[ $status = 0 ] && echo "debian-sources: the newest version of the release or its security archive is the one built"
exit $status
