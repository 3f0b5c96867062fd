# shellcheck shell=sh
# What the scripts that provide Windows libraries (windows-qt, windows-sqlite, windows-libpq) and
# those that configure the cross build share. Sourced, not run: `. "$root/scripts/windows-build.sh"`
# with $root the project's folder.

# windows_triplet SCRIPT TRIPLET: refuses, with exit code 2, a triplet the cross toolchains lack.
windows_triplet() {
    case $2 in
    x86_64-w64-mingw32 | i686-w64-mingw32) ;;
    *) echo "$1: unknown triplet '$2' (x86_64-w64-mingw32, i686-w64-mingw32)" >&2; exit 2 ;;
    esac
}

# user_cache SCRIPT: the user's cache folder. A job runner or a service may start us without HOME;
# the user database still knows the home folder then, and only when it does not, nothing is guessed:
# a cache in a shared folder could be planted by another user.
user_cache() {
    if [ -n "${XDG_CACHE_HOME:-}" ]; then
        printf '%s\n' "$XDG_CACHE_HOME"
        return
    fi
    home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
    if [ -z "$home" ]; then
        echo "$1: no HOME, and the user database has no home folder for user $(id -u); set XDG_CACHE_HOME" >&2
        exit 1
    fi
    printf '%s\n' "$home/.cache"
}

# cache_lock FILE: holds the lock FILE (on descriptor 8) until the calling script ends, so that two
# builds of one cache entry (two checks at once on one machine) take turns instead of clobbering
# each other, and the second finds the first one's result.
cache_lock() {
    mkdir -p "$(dirname "$1")"
    exec 8>"$1"
    flock 8
}

# debian_source FOLDER PACKAGE VERSION: downloads Debian 12's source package PACKAGE=VERSION (its
# .dsc and archives) into FOLDER. The machine's apt configuration is never changed: the source
# comes through a private source list in FOLDER/apt, naming the machine's own Debian mirror.
debian_source() {
    mkdir -p "$1/apt/lists/partial" "$1/apt/cache/archives/partial"
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    [ -n "$uri" ] || uri=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list)
    echo "deb-src $uri bookworm main" >"$1/apt/sources.list"
    apt="-o Dir::Etc::SourceList=$1/apt/sources.list -o Dir::Etc::SourceParts=-
-o Dir::State::Lists=$1/apt/lists -o Dir::Cache=$1/apt/cache"
    [ "$(id -u)" -ne 0 ] || apt="$apt -o APT::Sandbox::User=root"
    # shellcheck disable=SC2086
    apt-get $apt update -q >/dev/null
    # shellcheck disable=SC2086
    (cd "$1" && apt-get $apt source --download-only "$2=$3" >/dev/null)
}

# unpack_source FOLDER PACKAGE: unpacks the source package that debian_source downloaded into
# FOLDER, with Debian's patches, into FOLDER/tree. dpkg-source cannot check the .dsc's own
# signature without Debian's developer keys, which the machine lacks; apt has already checked
# every file of it against the archive's signed index.
unpack_source() {
    dpkg-source -x "$1/$2"_*.dsc "$1/tree" >"$1/unpack.log" 2>&1 || { cat "$1/unpack.log" >&2; exit 1; }
}

# windows_configure PRESET TRIPLET: configures the cross build of PRESET with the Windows libraries
# of TRIPLET, built first where they are not cached yet.
windows_configure() {
    cmake --preset "$1" -DMINGW_QT_PREFIX="$("$root/scripts/windows-qt" "$2")" \
        -DMINGW_SQLITE_PREFIX="$("$root/scripts/windows-sqlite" "$2")" \
        -DMINGW_LIBPQ_PREFIX="$("$root/scripts/windows-libpq" "$2")"
}
