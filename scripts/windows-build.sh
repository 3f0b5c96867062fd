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

# The source packages come from the Debian 12 suites of the machine's own apt sources: the release
# itself, its updates and its security archive. The newest version they offer is the one built, so
# a build never names a version that the archive has since replaced (a point release drops the
# previous one from the release's own suite, and a security fix lives in the security archive
# only), and the cache is keyed by it, so a new fix is built once it is offered.

# release_sources: the machine's apt entries of Debian 12's suites, as deb-src lines, in the
# one-line form, with their own signed-by (or trusted) option. Where apt reads its sources from is
# apt's own configuration (apt-config; APT_CONFIG names another), never changed here.
release_sources() {
    list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
    for file in "$list" "$parts"*.list; do
        [ -f "$file" ] || continue
        awk '$1 == "deb" {
            options = ""
            i = 2
            if ($2 ~ /^\[/) { while ($i !~ /\]$/) options = options " " $(i++); options = options " " $(i++) }
            if ($(i + 1) ~ /^bookworm(-updates|-security)?$/) print "deb-src" options, $i, $(i + 1), "main"
        }' "$file"
    done
    for file in "$parts"*.sources; do
        [ -f "$file" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
        {
            types = uris = suites = signed = trusted = ""; enabled = "yes"
            for (n = 1; n <= NF; n++) {
                line = $n
                if (line ~ /^#/ || line ~ /^[ \t]/) continue
                key = tolower(substr(line, 1, index(line, ":") - 1))
                value = substr(line, index(line, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", value)
                if (key == "types") types = value
                else if (key == "uris") uris = value
                else if (key == "suites") suites = value
                else if (key == "signed-by" && value ~ /^\//) signed = value
                else if (key == "trusted") trusted = value
                else if (key == "enabled") enabled = tolower(value)
            }
            if (enabled == "no" || types !~ /(^| )deb( |$)/) next
            options = ""
            if (signed != "") options = options " signed-by=" signed
            if (trusted != "") options = options " trusted=" trusted
            if (options != "") options = " [" substr(options, 2) "]"
            nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
            for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++)
                if (s[j] ~ /^bookworm(-updates|-security)?$/) print "deb-src" options, u[i], s[j], "main"
        }' "$file"
    done
}

# apt_state FOLDER: the options that make apt-get and apt-cache use the private state in FOLDER.
apt_state() {
    printf '%s' "-o Dir::Etc::SourceList=$1/sources.list -o Dir::Etc::SourceParts=- \
-o Dir::State::Lists=$1/lists -o Dir::Cache=$1/cache"
    [ "$(id -u)" -ne 0 ] || printf ' %s' "-o APT::Sandbox::User=root"
}

# release_update SCRIPT FOLDER: brings the private source indexes in FOLDER (a cache folder of the
# calling script; calls at once take turns) up to date with the machine's Debian 12 sources. When
# the archive cannot be reached, the indexes of the last update are used, with a warning.
release_update() {
    mkdir -p "$2/lists/partial" "$2/cache/archives/partial"
    (
        flock 7
        release_sources >"$2/sources.list.new"
        [ -s "$2/sources.list.new" ] ||
            { echo "$1: the machine's apt sources name no Debian 12 suite (bookworm, bookworm-updates, bookworm-security)" >&2; exit 1; }
        mv "$2/sources.list.new" "$2/sources.list"
        # shellcheck disable=SC2046
        apt-get $(apt_state "$2") update -q >"$2/update.log" 2>&1 && exit 0
        ls "$2/lists/" | grep -q _Sources || { echo "$1: the Debian archive did not answer:" >&2; cat "$2/update.log" >&2; exit 1; }
        echo "$1: warning: the Debian archive did not answer; using the source indexes of its last answer" >&2
    ) 7>"$2.lock"
}

# newest_version SCRIPT FOLDER PACKAGE: the newest version of the source package PACKAGE that the indexes
# in FOLDER offer (release_update first).
newest_version() {
    # shellcheck disable=SC2046
    versions=$(apt-cache $(apt_state "$2") showsrc --only-source "$3" 2>/dev/null | sed -n 's/^Version: //p')
    newest=
    for version in $versions; do
        if [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; then
            newest=$version
        fi
    done
    [ -n "$newest" ] || { echo "$1: no source package $3 in the machine's Debian 12 sources" >&2; return 1; }
    printf '%s\n' "$newest"
}

# offered_version SCRIPT FOLDER PACKAGE: the version of PACKAGE to build, the newest the machine's
# Debian 12 sources offer, with the indexes in FOLDER updated first.
offered_version() {
    release_update "$1" "$2" && newest_version "$1" "$2" "$3"
}

# debian_source FOLDER APT PACKAGE VERSION: downloads the source package PACKAGE=VERSION (its .dsc
# and archives) into FOLDER through the private indexes in APT (offered_version made them).
debian_source() {
    mkdir -p "$1"
    # shellcheck disable=SC2046
    (cd "$1" && apt-get $(apt_state "$2") source --download-only "$3=$4" >/dev/null)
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
