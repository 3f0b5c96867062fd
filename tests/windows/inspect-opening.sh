# The opening the resource inspections share (inspect-resources.sh, inspect-runner.sh), sourced
# with the inspection's name in $inspection and the executable and its manifest file in $exe and
# $manifest: a temporary folder $work removed at the end, $status set by fail, hex for bytes, and
# the embedded manifest extracted into $work/manifest, compared with the file and checked to be
# XML, for count to ask about. $manifest_ok is 1 when count may be asked.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

fail() {
    echo "$inspection: $*" >&2
    status=1
}

hex() {
    od -An -v -tx1 | tr -d ' \n'
}

count() {
    xmllint --xpath "count($1)" "$work/manifest"
}

wrestool -x --raw -t24 -n1 -L 1033 "$exe" >"$work/manifest"
cmp -s "$manifest" "$work/manifest" || fail "embedded manifest differs from $manifest"
manifest_ok=0
if xmllint --noout "$work/manifest"; then
    manifest_ok=1
else
    fail "manifest is not well-formed XML"
fi
