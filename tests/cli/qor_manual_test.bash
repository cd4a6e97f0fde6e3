#!/usr/bin/env bash
# The manual page made at build time: a section 1 page headed with qor --version, its
# options, and a subsection for every command and subcommand that the built qor's help
# lists, each holding that command's usage line.
#   qor_manual_test.bash MANUAL_PAGE QOR
set -uo pipefail

page=$1
qor=$2
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

[[ -s $page ]] || { echo "FAIL: $page is missing or empty" >&2; exit 1; }
roff=$(<"$page")

version=$("$qor" --version)
heading=$(grep -m 1 '^\.TH ' <<<"$roff")
[[ $heading == ".TH QOR \"1\" \""*"\" \"$version\" \"User Commands\"" ]] ||
    fail "the page is not headed as section 1 with '$version': $heading"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS; do
    grep -qx "\.SH $section" <<<"$roff" || fail "no section $section"
done
grep -qF -- '\-\-version' <<<"$roff" || fail "--version is not among the options"

subcommands() {
    "$qor" "$@" --help | awk '/^Subcommands:/ { s = 1; next } s && /^$/ { exit } s && /^  [^ ]/ { print $1 }'
}

# Each command's subsection, with the usage line of its own help (as roff writes a "-").
commands=0
check() {
    local name
    for name in $(subcommands "$@"); do
        commands=$((commands + 1))
        local title="qor$(printf ' %s' "$@" "$name")"
        local subsection
        subsection=$(awk -v heading=".SS \"$title\"" '$0 == heading { inside = 1; next } inside && /^\.S[SH] / { exit }
                                                       inside { print }' <<<"$roff")
        if [[ -z $subsection ]]; then
            fail "no subsection for $title"
        else
            local usage
            usage=$("$qor" "$@" "$name" --help | grep '^Usage: ' | sed 's/-/\\-/g')
            grep -qxF "\\&$usage" <<<"$subsection" || fail "the subsection of $title lacks '$usage'"
        fi
        check "$@" "$name"
    done
}
check
((commands >= 10)) || fail "only $commands commands found in qor --help"

if ((failures > 0)); then
    echo "$failures fault(s) in $page" >&2
    exit 1
fi
echo "the manual page describes all $commands commands"
